import { useI18n } from "../../i18n/I18nProvider";
import { formatClock } from "./session";
import type { SttWorkspaceState } from "./useWorkspace";

// The session's bookmarks, and one more at `positionMs` (the selected segment's start, or
// the elapsed time).
export function Bookmarks({ ws, positionMs }: { ws: SttWorkspaceState; positionMs: number }) {
  const { t } = useI18n();
  const { backend, sessionId, act } = ws;
  const bookmarks = ws.workspace.bookmarks;
  return (
    <div className="panel">
      <h2>{t("stt.bookmarks")}</h2>
      {bookmarks.length === 0 ? (
        <p className="muted">{t("stt.noBookmarks")}</p>
      ) : (
        <ul className="rows" aria-label={t("stt.bookmarks")}>
          {bookmarks.map((bookmark) => (
            <li key={bookmark.id} className="row">
              {formatClock(bookmark.positionMs)} · {bookmark.label}
            </li>
          ))}
        </ul>
      )}
      <button
        type="button"
        className="button"
        disabled={!ws.editable || sessionId === null || ws.busy}
        onClick={() =>
          void act(() =>
            backend.invoke("add_stt_bookmark", {
              request: { sessionId, positionMs, label: t("stt.bookmarkLabel") },
            }),
          )
        }
      >
        {t("stt.addBookmark")}
      </button>
    </div>
  );
}
