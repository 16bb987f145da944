import { useRef, useState } from "react";
import { Archive, ArchiveRestore, Copy, FileText, Mic, Plus, Trash2 } from "lucide-react";
import { failureText, isProjectChangedElsewhere } from "../../api/errors";
import type { ProjectStatus, ProjectSummary } from "../../api/types";
import type { MessageKey } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";
import { projectListLimit, useAppState } from "../../state/AppStateProvider";
import { Dialog } from "../../components/Dialog";
import { projectTypeTag } from "../shared/labels";
import { useKeptInView } from "../shared/Notice";
import { startNewDocument } from "../shared/newDocument";
import { useFocusKept } from "../shared/useFocusKept";

type TypeFilter = "all" | "tts" | "stt";

const typeTabs: ReadonlyArray<[TypeFilter, MessageKey]> = [
  ["all", "projects.all"],
  ["tts", "nav.tts"],
  ["stt", "nav.stt"],
];

const statusTabs: ReadonlyArray<[ProjectStatus, MessageKey]> = [
  ["active", "projects.active"],
  ["archived", "projects.archived"],
  ["trashed", "projects.trash"],
];

interface PendingDeletion {
  project: ProjectSummary;
  permanent: boolean;
}

function matchesType(project: ProjectSummary, filter: TypeFilter): boolean {
  if (filter === "all") return true;
  return (project.projectType === "tts_document") === (filter === "tts");
}

export function ProjectsView() {
  const { t, formatDate } = useI18n();
  const { snapshot, createProject, openProject, duplicateProject, setProjectStatus, deleteProject, refreshProjects } =
    useAppState();
  const [typeFilter, setTypeFilter] = useState<TypeFilter>("all");
  const [statusFilter, setStatusFilter] = useState<ProjectStatus>("active");
  const [search, setSearch] = useState("");
  const [failure, setFailure] = useState<unknown>(null);
  const failureNotice = useKeptInView<HTMLDivElement>(failure);
  const [pending, setPending] = useState<PendingDeletion | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteFailure, setDeleteFailure] = useState<unknown>(null);
  const list = useRef<HTMLUListElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const focusToList = useFocusKept(list, heading);

  const needle = search.toLowerCase();
  const projects = snapshot.projects.filter(
    (p) =>
      matchesType(p, typeFilter) &&
      p.status === statusFilter &&
      p.title.toLowerCase().includes(needle),
  );

  // A refusal that says the row changed elsewhere shows the list as the store now holds it.
  const showFailure = (reason: unknown) => {
    setFailure(reason ?? "null");
    if (isProjectChangedElsewhere(reason)) {
      focusToList();
      refreshProjects().catch(() => {});
    }
  };

  // Runs a user action; its failure is shown by its text above the list.
  const run = (action: () => Promise<unknown>) => {
    setFailure(null);
    action().catch(showFailure);
  };

  const newLive = () => run(async () => openProject(await createProject("stt_live", t("stt.newLiveProjectTitle"))));

  const askDeletion = (project: ProjectSummary, permanent: boolean) => {
    setDeleteFailure(null);
    setPending({ project, permanent });
  };

  const confirmDeletion = async () => {
    if (!pending) return;
    setDeleting(true);
    setDeleteFailure(null);
    try {
      if (pending.permanent) await deleteProject(pending.project.id);
      else await setProjectStatus(pending.project.id, "trashed");
      setPending(null);
    } catch (reason) {
      // The row is not what the question was about: the list says how it stands now.
      if (isProjectChangedElsewhere(reason)) {
        setPending(null);
        showFailure(reason);
      } else setDeleteFailure(reason ?? "null");
    } finally {
      setDeleting(false);
    }
  };

  return (
    <section className="view projects">
      <header className="view-header">
        <h1 ref={heading} tabIndex={-1}>
          {t("projects.title")}
        </h1>
        <div className="header-actions">
          <button
            type="button"
            className="button"
            onClick={newLive}
          >
            <Plus size={16} aria-hidden="true" />
            {t("projects.newStt")}
          </button>
          <button
            type="button"
            className="button button-primary"
            onClick={() => run(() => startNewDocument(createProject, openProject, t))}
          >
            <Plus size={16} aria-hidden="true" />
            {t("projects.newTts")}
          </button>
        </div>
      </header>
      {failure !== null && (
        <div ref={failureNotice} className="alert action-notice" role="alert">
          {isProjectChangedElsewhere(failure) ? t("projects.changedElsewhere") : failureText(failure, t)}
        </div>
      )}
      <div className="filters">
        <div className="segmented" role="group" aria-label={t("projects.projectType")}>
          {typeTabs.map(([value, label]) => (
            <button
              key={value}
              type="button"
              aria-pressed={typeFilter === value}
              onClick={() => setTypeFilter(value)}
            >
              {t(label)}
            </button>
          ))}
        </div>
        <div className="segmented" role="group" aria-label={t("providers.status")}>
          {statusTabs.map(([value, label]) => (
            <button
              key={value}
              type="button"
              aria-pressed={statusFilter === value}
              onClick={() => setStatusFilter(value)}
            >
              {t(label)}
            </button>
          ))}
        </div>
        <input
          type="search"
          className="text-input"
          placeholder={t("projects.search")}
          aria-label={t("projects.search")}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
      </div>
      {/* A full list leaves older projects out: they are not gone. */}
      {snapshot.projects.length >= projectListLimit && (
        <p className="list-limit">{t("projects.listLimit", { count: projectListLimit })}</p>
      )}
      {projects.length === 0 ? (
        <p className="empty">{t("projects.empty")}</p>
      ) : (
        <ul ref={list} className="rows project-list" aria-label={t("projects.title")} tabIndex={-1}>
          {projects.map((project) => (
            <li key={project.id} className="row" data-project-id={project.id} data-row-id={project.id}>
              {project.projectType === "tts_document" ? (
                <FileText size={18} aria-hidden="true" />
              ) : (
                <Mic size={18} aria-hidden="true" />
              )}
              <button type="button" className="link-button row-title" dir="auto" onClick={() => openProject(project)}>
                {project.title}
              </button>
              <span className="tag">{projectTypeTag(project.projectType)}</span>
              <span className="muted">{project.locale}</span>
              <span className="muted">{formatDate(project.updatedAt)}</span>
              <span className="row-actions">
                {project.status === "active" && (
                  <>
                    <button
                      type="button"
                      className="button button-small"
                      onClick={() => run(() => duplicateProject(project.id))}
                    >
                      <Copy size={14} aria-hidden="true" />
                      {t("projects.duplicate")}
                    </button>
                    <button
                      type="button"
                      className="button button-small"
                      data-action="archive"
                      onClick={() => run(() => setProjectStatus(project.id, "archived"))}
                    >
                      <Archive size={14} aria-hidden="true" />
                      {t("common.archive")}
                    </button>
                  </>
                )}
                {project.status !== "active" && (
                  <button
                    type="button"
                    className="button button-small"
                    data-action="restore"
                    onClick={() => run(() => setProjectStatus(project.id, "active"))}
                  >
                    <ArchiveRestore size={14} aria-hidden="true" />
                    {t("common.restore")}
                  </button>
                )}
                {project.status === "trashed" ? (
                  <button
                    type="button"
                    className="button button-small button-danger"
                    data-action="delete"
                    onClick={() => askDeletion(project, true)}
                  >
                    <Trash2 size={14} aria-hidden="true" />
                    {t("projects.permanentDelete")}
                  </button>
                ) : (
                  <button
                    type="button"
                    className="button button-small button-danger"
                    data-action="delete"
                    onClick={() => askDeletion(project, false)}
                  >
                    <Trash2 size={14} aria-hidden="true" />
                    {t("common.delete")}
                  </button>
                )}
              </span>
            </li>
          ))}
        </ul>
      )}
      {pending && (
        <Dialog
          title={t(pending.permanent ? "projects.permanentDelete" : "projects.deleteTitle")}
          dismissible={!deleting}
          onClose={() => setPending(null)}
        >
          <p>{t(pending.permanent ? "projects.deleteWarning" : "projects.trashWarning")}</p>
          <p className="dialog-subject" dir="auto">
            {pending.project.title}
          </p>
          {deleteFailure !== null && (
            <div className="alert" role="alert">
              <p>{t("projects.deleteFailed")}</p>
              <p>{failureText(deleteFailure, t)}</p>
            </div>
          )}
          <div className="dialog-actions">
            <button type="button" className="button" disabled={deleting} onClick={() => setPending(null)}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="button button-danger"
              disabled={deleting}
              onClick={() => void confirmDeletion()}
            >
              {t(pending.permanent ? "projects.permanentDelete" : "common.delete")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
