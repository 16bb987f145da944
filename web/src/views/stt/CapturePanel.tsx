import { useId } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { formatClock, speakerCountOptions } from "./session";
import type { Capture } from "./useCapture";

// The capture controls: the audio source and microphone, record, stop, cancel and upload,
// the locale and speaker count, and the session's state and elapsed time. A read-only project
// starts no recording or import; one already running can still be stopped.
export function CapturePanel({ capture, busy, readOnly }: { capture: Capture; busy: boolean; readOnly: boolean }) {
  const { t } = useI18n();
  const {
    locale,
    setLocale,
    capability,
    devices,
    device,
    setDevice,
    desktopMode,
    speakerCount,
    setSpeakerCount,
    microphoneTested,
    elapsed,
    ready,
    recording,
    paused,
    diarizing,
    noLiveCapture,
    record,
    pressRecord,
    chooseSource,
    testMicrophone,
    importRecording,
  } = capture;
  const noCaptureNote = useId();
  const supportsDesktopAudio = capability?.supportsDesktopAudio ?? false;
  const localeOptions = capability && capability.locales.length > 0 ? capability.locales : [locale];
  const offeredLocales = localeOptions.includes(locale) ? localeOptions : [locale, ...localeOptions];
  const stateLabel = t(`stt.state.${capture.session?.state ?? "ready"}`);
  const capturing = recording ? t(desktopMode ? "stt.capturingDesktop" : "stt.listening") : t("stt.noAudioCapture");

  return (
    <div className="panel stt-capture">
      <div className="segmented" role="group" aria-label={t("stt.audioSource")}>
        <button
          type="button"
          aria-pressed={!desktopMode}
          disabled={readOnly || busy || diarizing}
          onClick={() => chooseSource("microphone")}
        >
          {t("stt.microphone")}
        </button>
        <button
          type="button"
          aria-pressed={desktopMode}
          disabled={readOnly || busy || diarizing || !supportsDesktopAudio}
          title={supportsDesktopAudio ? undefined : t("stt.desktopAudioUnavailable")}
          onClick={() => chooseSource("desktop")}
        >
          {t("stt.desktopAudio")}
        </button>
      </div>
      {desktopMode ? (
        <div>
          <strong>{t("stt.systemOutput")}</strong>
          <p className="muted">{t("stt.desktopAudioDescription")}</p>
        </div>
      ) : (
        <div className="stt-row">
          <label className="field">
            <span>{t("stt.microphone")}</span>
            <select
              value={device}
              disabled={readOnly || !ready || recording || paused || noLiveCapture}
              aria-describedby={noLiveCapture ? noCaptureNote : undefined}
              onChange={(e) => setDevice(e.target.value)}
            >
              {devices.length === 0 ? (
                <option value={device}>{t("stt.noMicrophone")}</option>
              ) : (
                devices.map((d) => (
                  <option key={d.id} value={d.id}>
                    {d.id === "system-default" ? t("stt.defaultMicrophone") : d.label}
                  </option>
                ))
              )}
            </select>
          </label>
          <button
            type="button"
            className="button"
            disabled={readOnly || !ready || busy || recording || paused || noLiveCapture}
            aria-describedby={noLiveCapture ? noCaptureNote : undefined}
            onClick={testMicrophone}
          >
            {t(microphoneTested ? "stt.microphoneReady" : "stt.testMicrophone")}
          </button>
        </div>
      )}
      {noLiveCapture && (
        <p id={noCaptureNote} className="muted">
          {t("stt.liveCaptureUnavailable")}
        </p>
      )}
      <div className="stt-row">
        <button
          type="button"
          className="button button-primary"
          disabled={readOnly || !record.enabled}
          aria-describedby={noLiveCapture ? noCaptureNote : undefined}
          onClick={pressRecord}
        >
          {t(record.label)}
        </button>
        <button
          type="button"
          className="button"
          disabled={!(recording || paused) || busy}
          onClick={capture.stop}
        >
          {t("stt.stop")}
        </button>
        <button
          type="button"
          className="button"
          disabled={!(recording || paused) || busy}
          onClick={capture.cancel}
        >
          {t("common.cancel")}
        </button>
        <button
          type="button"
          className="button"
          disabled={readOnly || !ready || busy || recording || paused}
          onClick={() => void importRecording(locale, speakerCount)}
        >
          {t("stt.uploadAudio")}
        </button>
      </div>
      <div className="stt-row">
        <label className="field">
          <span>{t("stt.locale")}</span>
          <select value={locale} disabled={readOnly || recording || paused} onChange={(e) => setLocale(e.target.value)}>
            {offeredLocales.map((code) => (
              <option key={code} value={code}>
                {code}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span>{t("stt.numberOfSpeakers")}</span>
          <select
            value={speakerCount}
            disabled={readOnly || recording || paused || diarizing}
            onChange={(e) => setSpeakerCount(Number(e.target.value))}
          >
            {speakerCountOptions(t).map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p className="muted">{t("stt.onDeviceRequired")}</p>
      <p className="muted">{t("stt.speakerCountDescription")}</p>
      <p className="stt-status">
        <strong>{stateLabel}</strong> · {capturing} · {t("stt.elapsed")} {formatClock(elapsed)}
      </p>
    </div>
  );
}
