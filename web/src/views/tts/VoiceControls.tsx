import { useMemo } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { emphasisValues, sayAsValues, type EffectKind, type TtsCapabilities, type TtsEngine, type VoiceSummary } from "../../api/types";
import { localeLabel } from "../pronunciation/pronunciationRules";
import { select, slider } from "./fields";
import type { EngineVoices } from "./useEngineVoices";
import type { VoiceSettings } from "./useVoiceSettings";

// The sound-studio controls the engine and the voice both support.
export interface StudioOffers {
  styles: boolean;
  emphasis: boolean;
  voiceEffects: boolean;
  sayAs: boolean;
  textEffects: boolean;
}

export function studioOffers(caps: TtsCapabilities | null, voice: VoiceSummary | null): StudioOffers {
  return {
    styles: !!caps?.supportsStyles && (voice?.styles.length ?? 0) > 0,
    emphasis: !!caps?.supportsEmphasis && !!voice?.supportsEmphasis,
    voiceEffects: !!caps?.supportsVoiceEffects && (voice?.effects.length ?? 0) > 0,
    sayAs: !!caps?.supportsSayAs && !!voice?.supportsSayAs,
    textEffects: !!caps?.supportsTextEffects && !!voice?.supportsTextEffects,
  };
}

export interface VoiceActions {
  changeEngine(id: string): void;
  // Runs before a change that makes prepared audio stale.
  reset(): void;
  previewVoice(): void;
  addTextEffect(kind: EffectKind, value: string | null): void;
}

export interface VoiceControlsProps {
  settings: VoiceSettings;
  voices: EngineVoices;
  offers: StudioOffers;
  search: { value: string; set(value: string): void };
  busy: boolean;
  os?: string;
  actions: VoiceActions;
}

// The engine, the voice and its controls beside the document.
export function VoiceControls({ settings, voices, offers, search, busy, os, actions }: VoiceControlsProps) {
  const { t, locale } = useI18n();
  const { engineId, voiceId, localeFilter, style, styleDegree, emphasis, voiceEffect, sayAs, rate, pitch, volume, wordPauseMs } = settings;
  const { offeredEngines, tags, voicesPending, filteredVoices, voice, capabilities: caps, loadVoices } = voices;
  // Named once per list and language, not on every key typed into the document.
  const tagOptions = useMemo(() => tags.map((tag): [string, string] => [tag, localeLabel(tag, locale)]), [tags, locale]);
  const changed =
    <T,>(set: (value: T) => void) =>
    (value: T) => {
      actions.reset();
      set(value);
    };
  const engineLabel = (e: TtsEngine) => (e.location === "cloud" ? t(`providers.${e.provider ?? e.id}`) : t("tts.systemVoices"));

  return (
    <aside className="tts-controls">
      {select(
        t("tts.engine"),
        engineId,
        offeredEngines.map((e) => [e.id, `${engineLabel(e)}${e.location === "cloud" ? ` · ${t("common.cloud")}` : ""}`]),
        actions.changeEngine,
      )}
      {tags.length > 0 &&
        select(
          t("tts.filterLanguage"),
          localeFilter,
          [["all", t("common.allLocales")], ...tagOptions],
          settings.setLocaleFilter,
        )}
      <label className="tts-field">
        <span>{t("tts.searchVoices")}</span>
        <input type="search" value={search.value} onChange={(e) => search.set(e.target.value)} />
      </label>
      {voicesPending ? (
        <p role="status">{t("common.loading")}</p>
      ) : filteredVoices.length === 0 ? (
        <p>{t("common.unavailable")}</p>
      ) : (
        select(
          t("tts.voice"),
          voiceId,
          filteredVoices.map((v) => [v.id, `${v.displayName} — ${v.language}`]),
          changed(settings.setVoiceId),
        )
      )}
      <button type="button" className="button" onClick={() => loadVoices(engineId)}>
        {t("common.refresh")}
      </button>
      <button type="button" className="button" onClick={actions.previewVoice} disabled={voiceId === "" || busy}>
        {t("tts.previewVoice")}
      </button>
      {(offers.styles || offers.emphasis || offers.voiceEffects || offers.sayAs || offers.textEffects) && (
        <section className="tts-studio">
          <h2>
            {t("tts.soundStudio")} {voice?.quality && <small>{voice.quality}</small>}
          </h2>
          {offers.styles &&
            select(
              t("tts.speakingStyle"),
              style,
              [["", t("tts.styleDefault")], ...(voice?.styles ?? []).map((s): [string, string] => [s, s])],
              changed(settings.setStyle),
            )}
          {offers.emphasis &&
            select(t("tts.emphasis"), emphasis, emphasisValues.map((v) => [v, t(`tts.emphasis.${v}`)]), changed(settings.setEmphasis))}
          {offers.voiceEffects &&
            select(
              t("tts.voiceEffect"),
              voiceEffect,
              [["", t("tts.effectDefault")], ...(voice?.effects ?? []).map((s): [string, string] => [s, s])],
              changed(settings.setVoiceEffect),
            )}
          {offers.sayAs && (
            <>
              {select(t("tts.pronounceAs"), sayAs, sayAsValues.map((v) => [v, t(`tts.sayAs.${v}`)]), settings.setSayAs)}
              <button type="button" className="button" onClick={() => actions.addTextEffect("say_as", sayAs)}>
                {t("tts.applyPronunciation")}
              </button>
            </>
          )}
          {offers.textEffects && (
            <>
              <button type="button" className="button" onClick={() => actions.addTextEffect("mute", null)}>
                {t("tts.muteSelection")}
              </button>
              <button type="button" className="button" onClick={() => actions.addTextEffect("beep", null)}>
                {t("tts.beepSelection")}
              </button>
            </>
          )}
        </section>
      )}
      {style !== "" &&
        engineId === "azure" &&
        slider(t("tts.styleDegree"), 0.01, 2, 0.05, styleDegree, changed(settings.setStyleDegree), styleDegree.toFixed(2))}
      {caps?.supportsRate && slider(t("tts.speed"), 0.5, 2, 0.05, rate, changed(settings.setRate), `${rate.toFixed(2)}×`)}
      {caps?.supportsPitch && slider(t("tts.pitch"), -1, 1, 0.1, pitch, changed(settings.setPitch), pitch.toFixed(1))}
      {caps?.supportsVolume && slider(t("tts.volume"), 0, 100, 5, volume, changed(settings.setVolume), `${volume}%`)}
      {slider(t("tts.wordPause"), 0, 2000, 50, wordPauseMs, changed(settings.setWordPauseMs), `${wordPauseMs} ms`)}
      <p className="tts-help">{t("tts.wordPauseHelp")}</p>
      <p className="tts-help">{t(os === "linux" ? "tts.keyboardHintCtrl" : "tts.keyboardHint")}</p>
    </aside>
  );
}
