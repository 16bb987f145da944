import { useState, type RefObject } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import {
  emphasisValues,
  sayAsValues,
  type EffectKind,
  type TtsCapabilities,
  type TtsTextEffect,
  type VoiceSummary,
} from "../../api/types";
import { removeSpanEffects, spanEffects, type Span } from "./effects";
import { select, slider } from "./fields";
import type { MenuPosition } from "./menuPosition";
import { sliceCodePoints } from "./offsets";

export interface SelectionMenuProps {
  menu: MenuPosition & Span;
  menuRef: RefObject<HTMLDivElement | null>;
  text: string;
  effects: TtsTextEffect[];
  voices: readonly VoiceSummary[];
  voice: VoiceSummary | null;
  voiceId: string;
  engineId: string;
  caps: TtsCapabilities | null;
  // The document's own values, shown where the span has none.
  rate: number;
  pitch: number;
  volume: number;
  sayAs: string;
  busy: boolean;
  preparing: string;
  offerStyles: boolean;
  offerSayAs: boolean;
  offerVoiceEffects: boolean;
  offerTextEffects: boolean;
  setMenu(menu: null): void;
  playSelection(span: Span): void;
  addTextEffect(kind: EffectKind, value: string | null, span: Span, voiceLocale?: string | null): void;
  removeEffects(next: TtsTextEffect[]): void;
}

// The floating menu of a span of the text: its play, its voice, its engine values and its
// effects. Each opening is a new menu, with its sections closed.
export function SelectionMenu(props: SelectionMenuProps) {
  const { t } = useI18n();
  const {
    menu,
    menuRef,
    text,
    effects,
    voices,
    voice,
    voiceId,
    engineId,
    caps,
    rate,
    pitch,
    volume,
    sayAs,
    busy,
    preparing,
    offerStyles,
    offerSayAs,
    offerVoiceEffects,
    offerTextEffects,
    setMenu,
    playSelection,
    addTextEffect,
    removeEffects,
  } = props;
  const [menuSection, setMenuSection] = useState<"" | "engine" | "effects">("");
  const menuEffects = spanEffects(effects, menu);
  const menuValue = (kind: EffectKind) => menuEffects.find((e) => e.kind === kind)?.value ?? null;

  return (
    <div
      ref={menuRef}
      className={`tts-menu tts-menu-${menu.side}`}
      role="dialog"
      aria-label={t("tts.selectionMenu")}
      style={{ position: "fixed", left: menu.x, top: menu.y }}
    >
      <div className="tts-menu-head">
        <strong>{t("tts.selectedText")}</strong>
        <span>{sliceCodePoints(text, menu.start, menu.end)}</span>
        <button type="button" className="button button-small" onClick={() => setMenu(null)}>
          {t("common.close")}
        </button>
      </div>
      <button type="button" className="button" disabled={voiceId === "" || busy} onClick={() => playSelection(menu)}>
        {preparing === "selection" ? t("tts.preparingVoice") : t("tts.playSelection")}
      </button>
      {voices.length > 1 &&
        select(t("tts.selectionVoice"), menuValue("voice") ?? voiceId, voices.map((v) => [v.id, `${v.displayName} — ${v.language}`]), (id) =>
          addTextEffect("voice", id, menu, voices.find((v) => v.id === id)?.language ?? null),
        )}
      <button type="button" className="button" onClick={() => setMenuSection((s) => (s === "engine" ? "" : "engine"))}>
        {t("tts.engine")}: {Number(menuValue("rate") ?? rate).toFixed(2)}× · {Number(menuValue("pitch") ?? pitch).toFixed(1)} ·{" "}
        {Math.round(menuValue("volume") !== null ? Number(menuValue("volume")) * 100 : volume)}%
      </button>
      {menuSection === "engine" && (
        <div className="tts-menu-section">
          {caps?.supportsRate &&
            slider(t("tts.selectionSpeed"), 0.5, 2, 0.05, Number(menuValue("rate") ?? rate), (v) => addTextEffect("rate", String(v), menu), "")}
          {caps?.supportsPitch &&
            slider(t("tts.selectionTone"), -1, 1, 0.1, Number(menuValue("pitch") ?? pitch), (v) => addTextEffect("pitch", String(v), menu), "")}
          {caps?.supportsVolume &&
            slider(
              t("tts.selectionLoudness"),
              0,
              100,
              5,
              menuValue("volume") !== null ? Number(menuValue("volume")) * 100 : volume,
              (v) => addTextEffect("volume", String(v / 100), menu),
              "",
            )}
        </div>
      )}
      <button type="button" className="button" onClick={() => setMenuSection((s) => (s === "effects" ? "" : "effects"))}>
        {t("tts.effects")} · {t("tts.effectSettings")}{" "}
        <span className="badge">{menuEffects.filter((e) => !["voice", "rate", "pitch", "volume"].includes(e.kind)).length}</span>
      </button>
      {menuSection === "effects" && (
        <div className="tts-menu-section">
          <h3>{t("tts.localVoiceEffects")}</h3>
          <p>{t("tts.localVoiceEffectsDescription")}</p>
          {(
            [
              ["soft", "tts.speakSoftly"],
              ["breath", "tts.addBreath"],
              ["whisper", "tts.whisperEffect"],
              ["drc", "tts.drcEffect"],
            ] as const
          ).map(([kind, label]) => (
            <button key={kind} type="button" className="button" onClick={() => addTextEffect(kind, null, menu)}>
              {t(label)}
            </button>
          ))}
          {slider(t("tts.selectionTimbre"), -1, 1, 0.1, Number(menuValue("timbre") ?? 0), (v) => addTextEffect("timbre", String(v), menu), "")}
          {select(t("tts.emphasis"), menuValue("emphasis") ?? "none", emphasisValues.map((v) => [v, t(`tts.emphasis.${v}`)]), (v) => {
            if (v === "none") removeEffects(removeSpanEffects(effects, menu, "emphasis"));
            else addTextEffect("emphasis", v, menu);
          })}
          <p>{t("tts.emphasisSelectionDescription")}</p>
          {offerStyles &&
            select(t("tts.speakingStyle"), menuValue("style") ?? voice?.styles[0] ?? "", (voice?.styles ?? []).map((s) => [s, s]), (v) =>
              addTextEffect("style", v, menu),
            )}
          {offerSayAs &&
            select(t("tts.pronounceAs"), menuValue("say_as") ?? sayAs, sayAsValues.map((v) => [v, t(`tts.sayAs.${v}`)]), (v) =>
              addTextEffect("say_as", v, menu),
            )}
          {engineId === "amazon" &&
            offerVoiceEffects &&
            select(t("tts.voiceEffect"), menuValue("voice_effect") ?? "", [["", t("tts.effectDefault")], ...(voice?.effects ?? []).map((s): [string, string] => [s, s])], (v) =>
              v === "" ? removeEffects(removeSpanEffects(effects, menu, "voice_effect")) : addTextEffect("voice_effect", v, menu),
            )}
          {offerTextEffects && (
            <>
              <button type="button" className="button" onClick={() => addTextEffect("mute", null, menu)}>
                {t("tts.muteSelection")}
              </button>
              <button type="button" className="button" onClick={() => addTextEffect("beep", null, menu)}>
                {t("tts.beepSelection")}
              </button>
            </>
          )}
        </div>
      )}
      <button
        type="button"
        className="button button-danger"
        onClick={() => {
          removeEffects(removeSpanEffects(effects, menu));
          setMenu(null);
        }}
      >
        {t("tts.clearSelectionEffects")}
      </button>
    </div>
  );
}
