// The proof report's page, built with the UI (scripts/report-template.mjs) and bundled as a
// chunk of its own: its two JSON data blocks hold placeholders for the options and the proof.
declare module 'tolvane-report-template' {
  const html: string;
  export default html;
}
