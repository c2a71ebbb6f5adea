// The page's copy of the error catalogue: lookups by "E-XXXX" text.
import { CATALOGUE_ROWS } from "./catalogue-data";
import type { CatalogueRow } from "./catalogue-row";

export type { CatalogueRow };

const BY_CODE = new Map<string, CatalogueRow>(CATALOGUE_ROWS.map((r) => [r.code, r]));
export const UNKNOWN_CODE = "E-0000";

export function catalogueRows(): readonly CatalogueRow[] {
  return CATALOGUE_ROWS;
}

/** The row of a code; the E-0000 row for a code this build has no row for. */
export function lookupCode(code: string): CatalogueRow {
  return BY_CODE.get(code.trim().toUpperCase()) ?? BY_CODE.get(UNKNOWN_CODE)!;
}

/** A code as the catalogue knows it: a code without a row becomes E-0000. */
export function normaliseCode(code: string): string {
  const up = code.trim().toUpperCase();
  return BY_CODE.has(up) ? up : UNKNOWN_CODE;
}

export function isServerCode(code: string): boolean {
  const row = BY_CODE.get(code.toUpperCase());
  return !!row && (row.source.startsWith("ServerApiError::") || row.source.startsWith("errcode::"));
}
