import type { ProjectSummary, ProjectType } from "../../api/types";
import type { MessageKey } from "../../i18n/catalogue";

// A new speech document: a new project titled with the name of a new document (a noun, not the
// button's words), opened.
export async function startNewDocument(
  createProject: (type: ProjectType, title: string) => Promise<ProjectSummary>,
  openProject: (project: ProjectSummary) => void,
  t: (key: MessageKey) => string,
): Promise<void> {
  openProject(await createProject("tts_document", t("tts.title")));
}
