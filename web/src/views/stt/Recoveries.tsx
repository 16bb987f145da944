import { useI18n } from "../../i18n/I18nProvider";
import type { SttWorkspaceState } from "./useWorkspace";

// The sessions left behind by an interrupted capture, each to recover or delete.
export function Recoveries({ ws }: { ws: SttWorkspaceState }) {
  const { t } = useI18n();
  const { backend, act, busy } = ws;
  const recoveries = ws.workspace.recoveries;
  if (recoveries.length === 0) return null;
  return (
    <div className="stt-banner stt-banner-warning" role="region" aria-label={t("stt.recoveryAvailable")}>
      <p>{t("stt.recoveryAvailable")}</p>
      <ul className="rows">
        {recoveries.map((recovery) => (
          <li key={recovery.sessionId} className="row">
            <span>{t("stt.recoverySegments", { count: recovery.segmentCount })}</span>
            <span className="row-actions">
              <button
                type="button"
                className="button button-small"
                disabled={busy || !ws.editable}
                onClick={() =>
                  void act(() => backend.invoke("recover_stt_session", { request: { sessionId: recovery.sessionId } }))
                }
              >
                {t("stt.recover")}
              </button>
              <button
                type="button"
                className="button button-small button-danger"
                disabled={busy || !ws.editable}
                onClick={() =>
                  void act(() => backend.invoke("delete_stt_recovery", { request: { sessionId: recovery.sessionId } }))
                }
              >
                {t("common.delete")}
              </button>
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}
