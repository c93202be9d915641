// The handle the UI layer holds on the local database. Every statement commits on its own;
// results keep the host's shapes.
import { invoke } from './host';

export type SqlValue = string | number | boolean | null | SqlValue[] | { [key: string]: SqlValue };
export type Row = Record<string, unknown>;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

export class Database {
  private constructor(readonly path: string) {}

  static async load(path: string): Promise<Database> {
    return new Database(await invoke<string>('sql:load', { db: path }));
  }

  async execute(query: string, values: SqlValue[] = []): Promise<ExecuteResult> {
    const [rowsAffected, lastInsertId] = await invoke<[number, number]>('sql:execute', {
      db: this.path,
      query,
      values,
    });
    return { rowsAffected, lastInsertId };
  }

  select<T extends Row = Row>(query: string, values: SqlValue[] = []): Promise<T[]> {
    return invoke<T[]>('sql:select', { db: this.path, query, values });
  }

  close(): Promise<boolean> {
    return invoke<boolean>('sql:close', { db: this.path });
  }
}
