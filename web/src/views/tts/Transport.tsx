import { useI18n } from "../../i18n/I18nProvider";
import { exportFormats } from "../../api/types";
import { formatDuration } from "./counters";

export interface TransportProps {
  playLabel: string;
  playDisabled: boolean;
  // Seconds: where the player stands, and the audio's length (the estimate without audio).
  position: number;
  duration: number;
  peaks: readonly number[];
  hasAudio: boolean;
  exportFormat: string;
  exportDisabled: boolean;
  play(): void;
  seek(at: number): void;
  stop(): void;
  setExportFormat(format: string): void;
  exportAudio(): void;
}

// Play, the waveform of the current audio with its position, seek, stop, and the export.
export function Transport(props: TransportProps) {
  const { t } = useI18n();
  const { position, duration, peaks } = props;
  const played = duration > 0 ? position / duration : 0;
  return (
    <div className="tts-transport">
      <button type="button" className="button button-primary" onClick={props.play} disabled={props.playDisabled}>
        {props.playLabel}
      </button>
      <span>{formatDuration(position)}</span>
      <div className="tts-waveform" aria-hidden="true">
        {peaks.map((peak, i) => (
          <span
            key={i}
            className={i / peaks.length < played ? "played" : undefined}
            style={{ height: `${Math.min(100, Math.max(4, peak * 100))}%` }}
          />
        ))}
      </div>
      <input
        type="range"
        aria-label={t("tts.seek")}
        min={0}
        max={Math.max(1, duration)}
        step={0.1}
        value={position}
        disabled={!props.hasAudio}
        onChange={(e) => props.seek(Number(e.target.value))}
      />
      <span>{formatDuration(duration)}</span>
      <button type="button" className="button" onClick={props.stop}>
        {t("stt.stop")}
      </button>
      <select aria-label={t("tts.exportFormat")} value={props.exportFormat} onChange={(e) => props.setExportFormat(e.target.value)}>
        {exportFormats.map((f) => (
          <option key={f} value={f}>
            {f.toUpperCase()}
          </option>
        ))}
      </select>
      <button type="button" className="button" onClick={props.exportAudio} disabled={props.exportDisabled}>
        {t("tts.exportAudio")}
      </button>
    </div>
  );
}
