// A guide question as the cloud workspace keeps it; projects and interviews both carry them.
export interface CoreQuestion {
  id: string;
  text: string;
}
