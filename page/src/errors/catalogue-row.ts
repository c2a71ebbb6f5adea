// One row of the error catalogue, as the generated rows and their lookups share it.
export interface CatalogueRow {
  code: string;
  devMeaning: string;
  fixHint: string;
  kind: string;
  layer: string;
  layerName: string;
  source: string;
  subsystem: string;
  subsystemName: string;
  userNote: string;
}
