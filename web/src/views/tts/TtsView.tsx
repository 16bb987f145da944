import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { failureText } from "../../api/errors";
import type { EffectKind, TtsTextEffect } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { ChangedElsewhere } from "../shared/ChangedElsewhere";
import { useKeptInView } from "../shared/Notice";
import { isEditableStatus, ReadOnlyProject } from "../shared/ReadOnlyProject";
import { TitleTooLong, titleOverflow } from "../shared/TitleLength";
import "../shared/forms.css";
import { estimatedSeconds } from "./counters";
import { addEffect, moveEffects, type Span } from "./effects";
import { changedSpan, replaceAll, replaceNext } from "./findReplace";
import { menuPosition, type MenuPosition } from "./menuPosition";
import type { Notice } from "./notice";
import { toCodePoint } from "./offsets";
import { SelectionMenu } from "./SelectionMenu";
import { Transport } from "./Transport";
import { CloudConfirmDialog, ExportConflictDialog } from "./TtsDialogs";
import { TtsEditor } from "./TtsEditor";
import { useEngineVoices } from "./useEngineVoices";
import { usePreparedAudio } from "./usePreparedAudio";
import { useShownDocument } from "./useShownDocument";
import { useTtsDocument } from "./useTtsDocument";
import { useTtsPlayback } from "./useTtsPlayback";
import { speechValues, useVoiceSettings } from "./useVoiceSettings";
import { studioOffers, VoiceControls } from "./VoiceControls";

export { playbackStartLimitMs } from "./useTtsPlayback";

export function TtsView() {
  const { t, locale } = useI18n();
  const { backend, snapshot, setView } = useAppState();

  const [notice, setNotice] = useState<Notice | null>(null);
  const [search, setSearch] = useState("");
  const [menu, setMenu] = useState<(MenuPosition & Span) | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [find, setFind] = useState("");
  const [replacement, setReplacement] = useState("");
  const editor = useRef<HTMLTextAreaElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const showFailure = useCallback(
    (reason: unknown) => setNotice({ say: (t) => failureText(reason ?? "null", t), alert: true }),
    [],
  );
  const showGenericFailure = useCallback(() => setNotice({ say: (t) => t("error.generic"), alert: true }), []);
  const notices = { setNotice, showFailure, showGenericFailure };
  const noticeRef = useKeptInView<HTMLDivElement>(notice);
  const closeMenu = useCallback(() => setMenu(null), []);

  const settings = useVoiceSettings();
  const { engineId, setEngineId, voiceId, setVoiceId, localeFilter, setLocaleFilter, rate, wordPauseMs, exportFormat } = settings;
  const prepared = usePreparedAudio();
  const resetPrepared = prepared.reset;
  const doc = useTtsDocument(settings, prepared.control, notices, closeMenu);
  const { projectId, project, projectLocale, text, effects, setEffects, title, setTitle, status, documentReady, editable } = doc;
  // A title longer than the store keeps is said at its field and not sent.
  const titleLength = titleOverflow(title);
  const titleError = useId();

  const engineVoices = useEngineVoices(backend, {
    engineId,
    setEngineId,
    voiceId,
    setVoiceId,
    localeFilter,
    setLocaleFilter,
    search,
    documentReady,
    projectLocale,
    interfaceLocale: locale,
    showFailure,
    onCapabilities: (caps) => {
      if (!caps.supportsPitch) settings.setPitch(0);
      if (!caps.supportsVolume) settings.setVolume(100);
    },
  });
  const { engines, engine, capabilities, setCapabilities, voices, voice } = engineVoices;

  // ----- engines and voices -----
  const changeEngine = (id: string) => {
    resetPrepared();
    setEngineId(id);
    setVoiceId("");
    setCapabilities(null);
    setEffects([]);
    const chosen = engines.find((e) => e.id === id);
    setNotice(chosen?.location === "cloud" ? { say: (t) => `${t("tts.cloudSelected")} ${t("tts.cloudSelectedBody")}` } : null);
  };

  const { setStyle, setVoiceEffect, setEmphasis } = settings;
  useEffect(() => {
    if (!voice) return;
    setStyle((s) => (voice.styles.includes(s) ? s : ""));
    setVoiceEffect((e) => (voice.effects.includes(e) ? e : ""));
    if (!voice.supportsEmphasis) setEmphasis("none");
  }, [voice]);

  // ----- editing -----
  const selectionSpan = (): Span | null => {
    const area = editor.current;
    if (!area) return null;
    const start = toCodePoint(text, area.selectionStart);
    const end = toCodePoint(text, area.selectionEnd);
    return start < end ? { start, end } : null;
  };

  const applyText = (next: string, nextEffects: TtsTextEffect[]) => {
    if (!editable) return;
    setMenu(null);
    doc.edit(next, nextEffects);
  };

  // A replacement typed into the editor through the browser: its effects as the replacement
  // moved them, taken when the editor reports the text.
  const replacing = useRef<{ text: string; effects: TtsTextEffect[] } | null>(null);
  const onEdit = (next: string) => {
    const replaced = replacing.current;
    if (replaced !== null && replaced.text === next) applyText(next, replaced.effects);
    else applyText(next, moveEffects(text, next, effects));
  };

  const addTextEffect = (kind: EffectKind, value: string | null, span?: Span | null, voiceLocale: string | null = null) => {
    if (!editable) return;
    const outcome = addEffect(effects, kind, value, span === undefined ? selectionSpan() : span, voiceLocale);
    if (outcome.kind === "noSelection") setNotice({ say: (t) => t("tts.selectTextForEffect") });
    else if (outcome.kind === "overlap") setNotice({ say: (t) => t("tts.effectOverlap") });
    else {
      doc.changeEffects(outcome.effects);
      setNotice({ say: (t) => t("tts.effectAdded") });
    }
  };

  // ----- playing -----
  const playback = useTtsPlayback(
    backend,
    snapshot.jobs,
    prepared,
    {
      text,
      effects,
      values: speechValues(settings, effects),
      projectId,
      projectLocale,
      voice,
      capabilities,
      cloud: engine?.location === "cloud",
    },
    {
      ready: documentReady,
      createAndSave: doc.createAndSave,
      exportName: `${(project?.title ?? title).trim() || title}.${exportFormat}`,
      exportFormat,
    },
    notices,
    closeMenu,
  );
  const { busy, play, playSelection, previewVoice } = playback;
  const { currentAudio, preparing, playing } = prepared;

  // ----- focus and menu -----
  useEffect(() => {
    const frame = requestAnimationFrame(() => editor.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    if (!menu) return;
    const press = (event: PointerEvent) => {
      if (menuRef.current && !menuRef.current.contains(event.target as Node)) setMenu(null);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setMenu(null);
      editor.current?.focus();
    };
    document.addEventListener("pointerdown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press);
      document.removeEventListener("keydown", key);
    };
  }, [menu]);

  const openMenu = (span: Span | null, pointer: { x: number; y: number } | null) => {
    if (!span) {
      setMenu(null);
      return;
    }
    setMenu({ ...span, ...menuPosition(pointer, window.innerWidth, window.innerHeight) });
    setMenuFocus((n) => n + 1);
  };

  // Each opening hands the keyboard focus to the menu's first control.
  const [menuFocus, setMenuFocus] = useState(0);
  useEffect(() => {
    if (menuFocus > 0) menuRef.current?.querySelector<HTMLElement>("button, select, input")?.focus();
  }, [menuFocus]);

  // ----- find and replace -----
  const applyReplacement = (result: ReturnType<typeof replaceAll>) => {
    if (!result) {
      if (find !== "") setNotice({ say: (t) => t("tts.noFindMatch") });
      return;
    }
    setNotice(null);
    if (!typedAsEdit(result)) applyText(result.text, result.effects);
    requestAnimationFrame(() => editor.current?.setSelectionRange(result.selectionStart, result.selectionEnd));
  };

  // The replacement goes into the editor as one edit of its own, so its undo (Ctrl+Z) takes it
  // back; the focus returns to where it was. False where the browser cannot do that.
  const typedAsEdit = (result: { text: string; effects: TtsTextEffect[] }): boolean => {
    const area = editor.current;
    if (!editable || area === null || typeof document.execCommand !== "function") return false;
    const { start, end, inserted } = changedSpan(area.value, result.text);
    const back = document.activeElement;
    replacing.current = result;
    try {
      area.focus();
      area.setSelectionRange(start, end);
      const done = inserted === "" ? document.execCommand("delete") : document.execCommand("insertText", false, inserted);
      return done && area.value === result.text;
    } finally {
      replacing.current = null;
      if (back instanceof HTMLElement && back !== area) back.focus();
    }
  };

  // Ctrl+Z in the find and replace bar (outside its own fields) undoes the editor's last edit.
  const undoFromFindBar = (event: ReactKeyboardEvent) => {
    if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "z" || event.shiftKey) return;
    if (event.target instanceof HTMLInputElement || editor.current === null) return;
    event.preventDefault();
    editor.current.focus();
    document.execCommand("undo");
  };

  // ----- derived -----
  const jobNotice = (jobId: string) => {
    const job = snapshot.jobs.find((j) => j.id === jobId);
    const owner = snapshot.projects.find((p) => p.id === (job?.projectId ?? projectId))?.title ?? title;
    return `${t(`queue.${job?.status ?? "queued"}`)} · ${owner}`;
  };
  const shown = useShownDocument(text, effects, projectLocale ?? locale);
  const estimate = estimatedSeconds(shown.words, rate, wordPauseMs);
  const duration = currentAudio && prepared.audioDuration > 0 ? prepared.audioDuration : estimate;
  const caps = capabilities;
  const offers = studioOffers(caps, voice);
  const playLabel = preparing === "document" ? t("tts.preparingVoice") : playing ? t("tts.pause") : t("tts.playDocument");
  const profile = snapshot.providers.find((p) => p.provider === engine?.provider) ?? null;
  const peaks = currentAudio?.waveformPeaks ?? [];

  return (
    <section className="view tts">
      <header className="view-header">
        <h1>{t("nav.tts")}</h1>
        {doc.showSaved && <span className="tts-saved">{doc.savedIndicator}</span>}
      </header>
      {/* Always there, so a notice appearing neither moves the page nor goes unannounced; it
          stays in view while the view scrolls. */}
      <div className="tts-notice action-notices" ref={noticeRef}>
        <p className={notice && !notice.alert ? "tts-status" : undefined} role="status">
          {notice && !notice.alert && (notice.jobId !== undefined ? jobNotice(notice.jobId) : notice.say(t))}
        </p>
        {notice?.alert && (
          <p className="alert" role="alert">
            {notice.say(t)}
          </p>
        )}
      </div>
      {doc.conflict && (
        <ChangedElsewhere
          message="tts.documentChanged"
          stored={doc.conflict.stored?.text ?? null}
          busy={false}
          field={editor}
          onTakeStored={doc.takeStored}
          onKeepMine={doc.keepMine}
          onCopyMine={doc.copyMine}
        />
      )}
      <div className="tts-toolbar">
        <div className="field-with-error">
          <label className="tts-field">
            <span>{t("tts.projectTitle")}</span>
            <input
              value={title}
              dir="auto"
              aria-invalid={titleLength !== null}
              aria-describedby={titleLength !== null ? titleError : undefined}
              readOnly={!documentReady}
              onChange={(e) => setTitle(e.target.value)}
              onBlur={() => {
                if (titleLength === null) doc.commitTitle();
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") e.currentTarget.blur();
                if (e.key === "Escape") {
                  setTitle(project?.title ?? t("tts.title"));
                  const field = e.currentTarget;
                  requestAnimationFrame(() => field.blur());
                }
              }}
            />
          </label>
          {titleLength !== null && <TitleTooLong id={titleError} count={titleLength} />}
        </div>
        <button type="button" className="button" onClick={() => setFindOpen((open) => !open)}>
          {t("tts.findReplace")}
        </button>
        <button type="button" className="button" onClick={() => setView("pronunciation")}>
          {t("tts.pronunciation")}
        </button>
      </div>
      {findOpen && (
        <div className="tts-find" onKeyDown={undoFromFindBar}>
          <label className="tts-field">
            <span>{t("tts.find")}</span>
            <input value={find} onChange={(e) => setFind(e.target.value)} />
          </label>
          <label className="tts-field">
            <span>{t("tts.replaceWith")}</span>
            <input value={replacement} onChange={(e) => setReplacement(e.target.value)} />
          </label>
          <button
            type="button"
            className="button"
            onClick={() =>
              applyReplacement(
                replaceNext(text, effects, find, replacement, editor.current?.selectionStart ?? 0, editor.current?.selectionEnd ?? 0),
              )
            }
          >
            {t("tts.replaceNext")}
          </button>
          <button type="button" className="button" onClick={() => applyReplacement(replaceAll(text, effects, find, replacement))}>
            {t("tts.replaceAll")}
          </button>
        </div>
      )}
      {status !== null && !isEditableStatus(status) && (
        <ReadOnlyProject status={status} kind="document" restoring={doc.restoring} onRestore={doc.restore} />
      )}
      <div className="tts-layout">
        <div className="tts-document">
          <TtsEditor
            text={text}
            effects={effects}
            shown={shown}
            voices={voices}
            rate={rate}
            wordPauseMs={wordPauseMs}
            readOnly={!editable}
            loading={!documentReady}
            editorRef={editor}
            onEdit={onEdit}
            onSpeak={play}
            onMenu={openMenu}
            onRemoveEffect={(index) => doc.changeEffects(effects.filter((_, j) => j !== index))}
            selectionSpan={selectionSpan}
          />
          {text.trim() !== "" && (
            <Transport
              playLabel={playLabel}
              playDisabled={busy || !documentReady || (voiceId === "" && !currentAudio)}
              position={prepared.position}
              duration={duration}
              peaks={peaks}
              hasAudio={currentAudio !== null}
              exportFormat={exportFormat}
              exportDisabled={!currentAudio || !backend.inShell}
              play={play}
              seek={playback.seek}
              stop={playback.stop}
              setExportFormat={settings.setExportFormat}
              exportAudio={playback.exportAudio}
            />
          )}
          <audio {...playback.playerProps} />
          <audio {...playback.previewProps} />
        </div>
        <VoiceControls
          settings={settings}
          voices={engineVoices}
          offers={offers}
          search={{ value: search, set: setSearch }}
          busy={busy}
          os={backend.os}
          actions={{ changeEngine, reset: resetPrepared, previewVoice, addTextEffect }}
        />
      </div>
      {menu && (
        <SelectionMenu
          key={menuFocus}
          menu={menu}
          menuRef={menuRef}
          text={text}
          effects={effects}
          voices={voices}
          voice={voice}
          voiceId={voiceId}
          engineId={engineId}
          caps={caps}
          rate={rate}
          pitch={settings.pitch}
          volume={settings.volume}
          sayAs={settings.sayAs}
          busy={busy}
          preparing={preparing}
          offerStyles={offers.styles}
          offerSayAs={offers.sayAs}
          offerVoiceEffects={offers.voiceEffects}
          offerTextEffects={offers.textEffects}
          setMenu={setMenu}
          playSelection={playSelection}
          addTextEffect={addTextEffect}
          removeEffects={doc.changeEffects}
        />
      )}
      {playback.cloudPending && (
        <CloudConfirmDialog
          action={playback.cloudPending}
          provider={profile?.label ?? engine?.label ?? ""}
          region={profile?.region ?? null}
          openai={engine?.provider === "openai"}
          onCancel={playback.cancelCloud}
          onConfirm={playback.confirmCloud}
        />
      )}
      {playback.conflict !== null && <ExportConflictDialog onChoice={playback.resolveExport} />}
    </section>
  );
}
