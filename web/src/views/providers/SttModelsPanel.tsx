import { useEffect, useState } from "react";
import { Download, Trash2, X } from "lucide-react";
import { isErrorObject } from "../../api/errors";
import { Dialog } from "../../components/Dialog";
import type { MessageKey } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { Notice, failed, useKeptInView, type NoticeValue } from "../shared/Notice";
import "../shared/forms.css";
import {
  describeSttModel,
  downloadPercent,
  type ModelDownloadProgress,
  type SttModel,
} from "./sttModelCatalog";

// "redownload" removes a damaged file, then downloads the model again.
type ModelAction = "download" | "redownload" | "select" | "remove";

// A download that could not reach the model host (or got no good answer from it).
function downloadUnreachable(reason: unknown): boolean {
  return isErrorObject(reason) && reason.code === "whisper_download_failed";
}

// What a failed download names first: how much room the model needs, when a full disk
// stopped it, or else only the model.
function downloadFailureSubject(
  reason: unknown,
  model: string,
  formatSize: (bytes: number) => string,
): { key: MessageKey; values: Record<string, string> } {
  const needed = isErrorObject(reason) && reason.code === "storage_full" ? Number(reason.safeDetails?.neededBytes) : NaN;
  return Number.isFinite(needed) && needed > 0
    ? { key: "sttModels.downloadNeedsRoom", values: { model, size: formatSize(needed) } }
    : { key: "sttModels.downloadFailedFor", values: { model } };
}

const actionCommands: Record<ModelAction, [string, MessageKey]> = {
  download: ["download_stt_model", "sttModels.downloaded"],
  redownload: ["download_stt_model", "sttModels.downloaded"],
  select: ["select_stt_model", "sttModels.selected"],
  remove: ["remove_stt_model", "sttModels.removed"],
};

// The local transcription models: download, choose and remove, one action at a time.
export function SttModelsPanel() {
  const { t, formatFileSize: formatSize } = useI18n();
  const { backend } = useAppState();
  const [models, setModels] = useState<SttModel[]>([]);
  const [notice, setNotice] = useState<NoticeValue>(null);
  const [running, setRunning] = useState<{ modelId: string; action: ModelAction } | null>(null);
  const [progress, setProgress] = useState<ModelDownloadProgress | null>(null);
  const [removing, setRemoving] = useState<SttModel | null>(null);
  // The model whose download failed on the network, offered again.
  const [retryable, setRetryable] = useState<string | null>(null);
  const retryNotice = useKeptInView<HTMLDivElement>(retryable);

  useEffect(() => {
    let live = true;
    backend.invoke<SttModel[]>("list_stt_models").then(
      (list) => live && setModels(list),
      (reason) => live && setNotice(failed(reason)),
    );
    return () => {
      live = false;
    };
  }, [backend]);

  // Download progress, only while the panel is shown.
  useEffect(() => {
    if (!backend.inShell) return;
    let disposed = false;
    let stop: (() => void) | undefined;
    backend.listen<ModelDownloadProgress>("stt-model-download", setProgress).then(
      (unlisten) => {
        if (disposed) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    return () => {
      disposed = true;
      stop?.();
    };
  }, [backend]);

  const run = async (modelId: string, action: ModelAction) => {
    if (running) return;
    const [command, done] = actionCommands[action];
    setRunning({ modelId, action });
    setProgress(null);
    setNotice(null);
    setRetryable(null);
    try {
      if (action === "redownload") setModels(await backend.invoke<SttModel[]>("remove_stt_model", { request: { modelId } }));
      setModels(await backend.invoke<SttModel[]>(command, { request: { modelId } }));
      setNotice({ key: done });
    } catch (reason) {
      const downloading = action === "download" || action === "redownload";
      if (downloading && downloadUnreachable(reason)) setRetryable(modelId);
      else if (downloading) setNotice(failed(reason, downloadFailureSubject(reason, nameOfId(modelId), formatSize)));
      else setNotice(failed(reason));
    } finally {
      setRunning(null);
      setProgress(null);
    }
  };

  const cancelDownload = (modelId: string) => {
    backend.invoke("cancel_stt_model_download", { request: { modelId } }).catch((reason) => setNotice(failed(reason)));
  };

  const confirmRemoval = () => {
    if (!removing) return;
    const id = removing.id;
    setRemoving(null);
    void run(id, "remove");
  };

  const nameOf = (model: SttModel) => {
    const description = describeSttModel(model.id);
    return description ? t(description.name) : model.fileName;
  };
  const nameOfId = (modelId: string) => {
    const model = models.find((m) => m.id === modelId);
    return model ? nameOf(model) : modelId;
  };

  return (
    <section className="panel" aria-labelledby="stt-models-title">
      <header className="panel-header">
        <div>
          <h2 id="stt-models-title">{t("sttModels.title")}</h2>
          <p className="muted">{t("sttModels.description")}</p>
        </div>
        <span className="tag">{t("sttModels.free")}</span>
      </header>
      <Notice value={notice} />
      {retryable !== null && (
        <div ref={retryNotice} className="alert action-notice" role="alert">
          {t("sttModels.downloadNetworkFailed", { model: nameOfId(retryable) })}{" "}
          <button
            type="button"
            className="button button-small"
            aria-label={t("sttModels.retryDownload", { model: nameOfId(retryable) })}
            disabled={running !== null}
            onClick={() => void run(retryable, "download")}
          >
            {t("common.retry")}
          </button>
        </div>
      )}
      <ul className="model-cards" aria-label={t("sttModels.title")}>
        {models.map((model) => {
          const description = describeSttModel(model.id);
          const downloading =
            (running?.action === "download" || running?.action === "redownload") &&
            running.modelId === model.id &&
            progress?.modelId === model.id
              ? progress
              : null;
          return (
            <li key={model.id} className="model-card" data-model-id={model.id}>
              <header className="model-card-header">
                <h3>{nameOf(model)}</h3>
                {model.active && <span className="chip chip-completed">{t("sttModels.active")}</span>}
                {model.damaged && <span className="chip chip-failed">{t("sttModels.damaged")}</span>}
              </header>
              {description && <p className="muted">{t(description.description)}</p>}
              {model.damaged && (
                <p className="alert" role="alert">
                  {t("sttModels.damagedDescription")}
                </p>
              )}
              <dl className="facts">
                <dt>{t("sttModels.downloadSize")}</dt>
                <dd>{formatSize(model.byteSize)}</dd>
                <dt>{t("sttModels.languages")}</dt>
                <dd>{t(model.multilingual ? "sttModels.multilingual" : "sttModels.englishOnly")}</dd>
                {description && (
                  <>
                    <dt>{t("sttModels.profile")}</dt>
                    <dd>{t(description.accuracy)}</dd>
                  </>
                )}
              </dl>
              {downloading && (
                <div className="model-progress">
                  <span>
                    {t("sttModels.downloading")} {downloadPercent(downloading)}%
                  </span>
                  <progress
                    className="progress"
                    value={downloadPercent(downloading)}
                    max={100}
                    aria-label={t("sttModels.downloading")}
                  />
                  <span className="muted">
                    {formatSize(downloading.downloadedBytes)} / {formatSize(downloading.totalBytes)}
                  </span>
                  <button type="button" className="button button-small" onClick={() => cancelDownload(model.id)}>
                    <X size={14} aria-hidden="true" />
                    {t("common.cancel")}
                  </button>
                </div>
              )}
              <div className="form-actions">
                {!model.installed ? (
                  <button
                    type="button"
                    className="button button-primary"
                    aria-label={t("sttModels.downloadModel", { model: nameOf(model) })}
                    disabled={!backend.inShell || running !== null}
                    onClick={() => void run(model.id, "download")}
                  >
                    <Download size={16} aria-hidden="true" />
                    {t("sttModels.download")}
                  </button>
                ) : (
                  <>
                    {model.damaged ? (
                      <button
                        type="button"
                        className="button button-primary"
                        aria-label={t("sttModels.downloadAgainModel", { model: nameOf(model) })}
                        disabled={!backend.inShell || running !== null}
                        onClick={() => void run(model.id, "redownload")}
                      >
                        <Download size={16} aria-hidden="true" />
                        {t("sttModels.downloadAgain")}
                      </button>
                    ) : (
                      <button
                        type="button"
                        className="button button-primary"
                        disabled={model.active || running !== null}
                        onClick={() => void run(model.id, "select")}
                      >
                        {t(model.active ? "sttModels.inUse" : "sttModels.useModel")}
                      </button>
                    )}
                    <button
                      type="button"
                      className="button button-danger"
                      aria-label={t("sttModels.removeModel", { model: nameOf(model) })}
                      disabled={running !== null}
                      onClick={() => setRemoving(model)}
                    >
                      <Trash2 size={16} aria-hidden="true" />
                      {t("sttModels.remove")}
                    </button>
                  </>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      {removing && (
        <Dialog title={t("sttModels.removeTitle")} onClose={() => setRemoving(null)}>
          <p>{t("sttModels.removeDescription", { model: nameOf(removing) })}</p>
          <div className="dialog-actions">
            <button type="button" className="button" onClick={() => setRemoving(null)}>
              {t("common.cancel")}
            </button>
            <button type="button" className="button button-danger" onClick={confirmRemoval}>
              {t("sttModels.remove")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
