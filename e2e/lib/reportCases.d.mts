// Types of reportCases.mjs for the UI tests, which import it.
export interface ReportCase {
  name: string;
  proof: string;
  changes: unknown[];
  verdict: 'verified' | 'failed' | 'key-change';
  where?: string;
  says?: string;
}
export const REPORT_CASES_DIR: string;
export function reportCases(dir?: string): ReportCase[];
export function caseProofText(testCase: ReportCase, dir?: string): string;
