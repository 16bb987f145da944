import { useEffect, useRef, useState } from "react";
import type { Backend } from "../../api/backend";
import { isRefusedExportPath } from "../../api/errors";
import { recoverMedia } from "../../api/mediaRenewal";
import type { ExportStatus, JobAudio, JobSummary, TtsCapabilities, TtsTextEffect, VoiceSummary } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { effectsWithin, type Span } from "./effects";
import type { Notices } from "./notice";
import { sliceCodePoints } from "./offsets";
import { previewRequest, requestSignature, synthesisRequest, type SpeechValues } from "./requests";
import type { CloudAction } from "./TtsDialogs";
import type { PreparedAudio } from "./usePreparedAudio";
import { useOnUnmount } from "./useTtsSaving";

// The audio of a synthesis must start playing this long after it became the source.
export const playbackStartLimitMs = 15_000;

// What is spoken and with what.
export interface Speech {
  text: string;
  effects: TtsTextEffect[];
  values: SpeechValues;
  projectId: string | null;
  projectLocale: string | null;
  voice: VoiceSummary | null;
  capabilities: TtsCapabilities | null;
  cloud: boolean;
}

export interface PlaybackDocument {
  ready: boolean;
  // Makes the unsaved document a project and saves its text; answers its id, or null.
  createAndSave(): Promise<string | null>;
  exportName: string;
  exportFormat: string;
}

// Preparing, playing and exporting the document's audio, and the voice and selection previews.
export function useTtsPlayback(
  backend: Backend,
  jobs: JobSummary[],
  prepared: PreparedAudio,
  speech: Speech,
  document: PlaybackDocument,
  notices: Notices,
  onSelectionPlaying: () => void,
) {
  const { t } = useI18n();
  const { text, effects, values, projectId, projectLocale, voice, capabilities } = speech;
  const { setNotice, showFailure, showGenericFailure } = notices;
  const { player, prep, preparedSignature, autoPlay, startLimit, fetchedJob, clearStartLimit } = prepared;
  const { currentAudio, setCurrentAudio, source, setSource, preparing, setPreparing, playing, setPlaying } = prepared;
  const { setPosition, setAudioDuration, waitingJob, setWaitingJob, reset: resetPrepared } = prepared;
  const [cloudPending, setCloudPending] = useState<{ action: CloudAction; run: () => void } | null>(null);
  const [conflict, setConflict] = useState<string | null>(null);
  const [previewSource, setPreviewSource] = useState<string | null>(null);
  const previewPlayer = useRef<HTMLAudioElement>(null);
  const previewId = useRef<string | null>(null);
  const closeMenuOnPlay = useRef(false);

  // Made when audio is prepared or compared, never on a key: it holds the whole text. The last
  // one is kept while neither the text nor the other values change.
  const signatureCache = useRef({ text: "", rest: "", signature: "" });
  const signatureNow = () => {
    const rest = JSON.stringify([projectLocale, values]);
    const cached = signatureCache.current;
    if (cached.signature === "" || cached.text !== text || cached.rest !== rest) {
      signatureCache.current = { text, rest, signature: requestSignature(text, projectLocale, values) };
    }
    return signatureCache.current.signature;
  };

  // Audio prepared or awaited for another signature is never played for this one.
  useEffect(() => {
    const held = preparedSignature.current ?? waitingJob?.signature ?? null;
    if (held !== null && held !== signatureNow()) resetPrepared();
  });

  useOnUnmount(() => {
    if (previewId.current !== null) {
      previewPlayer.current?.pause();
      void backend.invoke("discard_preview", { request: { id: previewId.current } }).catch(() => {});
      previewId.current = null;
    }
    clearStartLimit();
  });

  // ----- cloud confirmation -----
  const withCloudConfirmation = (action: CloudAction, run: (acknowledged: boolean) => void) => {
    if (speech.cloud) setCloudPending({ action, run: () => run(true) });
    else run(false);
  };

  const context = (acknowledged: boolean) => ({
    projectId,
    projectLocale,
    voice,
    capabilities,
    cloudAcknowledged: acknowledged,
  });

  // ----- playing the document -----
  const synthesize = async (acknowledged: boolean) => {
    resetPrepared();
    setNotice(null);
    const mine = prep.current;
    setPreparing("document");
    const sig = signatureNow();
    try {
      let id = projectId;
      if (id === null) {
        id = await document.createAndSave();
        if (id === null) {
          if (prep.current === mine) setPreparing("none");
          return;
        }
      }
      const request = synthesisRequest(text, values, { ...context(acknowledged), projectId: id });
      const answer = await backend.invoke<{ jobId: string }>("synthesize", { request });
      if (prep.current !== mine) return;
      setNotice({ say: (t) => t("queue.queued"), jobId: answer.jobId });
      setWaitingJob({ jobId: answer.jobId, prep: mine, signature: sig });
    } catch (reason) {
      if (prep.current !== mine) return;
      resetPrepared();
      showFailure(reason);
    }
  };

  useEffect(() => {
    if (!waitingJob || waitingJob.prep !== prep.current) return;
    const job = jobs.find((j) => j.id === waitingJob.jobId);
    if (!job) return;
    if (job.status === "failed" || job.status === "cancelled") {
      resetPrepared();
      return;
    }
    if (job.status !== "completed" || fetchedJob.current === job.id) return;
    fetchedJob.current = job.id;
    const mine = waitingJob.prep;
    backend.invoke<JobAudio | null>("get_job_audio", { request: { id: job.id } }).then(
      (audio) => {
        if (prep.current !== mine) return;
        if (!audio || audio.jobId !== job.id) {
          resetPrepared();
          showGenericFailure();
          return;
        }
        setWaitingJob(null);
        preparedSignature.current = waitingJob.signature;
        setCurrentAudio(audio);
        autoPlay.current = true;
        setSource(backend.convertFileSrc(audio.absolutePath));
        clearStartLimit();
        startLimit.current = setTimeout(() => {
          if (prep.current !== mine) return;
          startLimit.current = null;
          autoPlay.current = false;
          setPreparing("none");
          showGenericFailure();
        }, playbackStartLimitMs);
      },
      (reason) => {
        if (prep.current !== mine) return;
        resetPrepared();
        showFailure(reason);
      },
    );
  }, [waitingJob, jobs, backend, resetPrepared, showFailure, showGenericFailure, t]);

  const play = () => {
    if (!document.ready) return;
    if (currentAudio && preparedSignature.current === signatureNow()) {
      if (playing) player.current?.pause();
      else void player.current?.play()?.catch(() => showGenericFailure());
      return;
    }
    if (values.voiceId === "") {
      setNotice({ say: (t) => `${t("tts.noVoice")} ${t("tts.installVoice")}` });
      return;
    }
    if (text.trim() === "") {
      setNotice({ say: (t) => t("tts.emptySelection") });
      return;
    }
    withCloudConfirmation("synthesis", (acknowledged) => void synthesize(acknowledged));
  };

  // ----- previews -----
  const startPreview = async (kind: "preview" | "selection", spokenText: string, spokenEffects: TtsTextEffect[], acknowledged: boolean) => {
    const mine = prep.current;
    setNotice(null);
    setPreparing(kind);
    previewPlayer.current?.pause();
    const previous = previewId.current;
    previewId.current = null;
    try {
      if (previous !== null) await backend.invoke("discard_preview", { request: { id: previous } });
      const answer = await backend.invoke<JobAudio | null>("preview_voice", {
        request: previewRequest(spokenText, spokenEffects, values, context(acknowledged)),
      });
      if (prep.current !== mine) {
        if (answer) void backend.invoke("discard_preview", { request: { id: answer.id } }).catch(() => {});
        return;
      }
      setPreparing("none");
      if (!answer) {
        setNotice({ say: (t) => t("tts.desktopPreviewOnly") });
        return;
      }
      previewId.current = answer.id;
      closeMenuOnPlay.current = kind === "selection";
      setPreviewSource(backend.convertFileSrc(answer.absolutePath));
    } catch (reason) {
      if (prep.current !== mine) return;
      setPreparing("none");
      showFailure(reason);
    }
  };

  useEffect(() => {
    if (previewSource !== null) void previewPlayer.current?.play()?.catch(() => {});
  }, [previewSource]);

  const previewEnded = () => {
    const id = previewId.current;
    previewId.current = null;
    setPreviewSource(null);
    if (id !== null) void backend.invoke("discard_preview", { request: { id } }).catch(showFailure);
  };

  const previewVoice = () =>
    withCloudConfirmation("preview", (ack) => void startPreview("preview", t("tts.previewSample"), [], ack));
  const playSelection = (span: Span) =>
    withCloudConfirmation("play", (ack) =>
      void startPreview("selection", sliceCodePoints(text, span.start, span.end), effectsWithin(effects, span), ack),
    );

  // ----- transport -----
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const tick = () => {
      setPosition(player.current?.currentTime ?? 0);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  const stop = () => {
    player.current?.pause();
    if (player.current) player.current.currentTime = 0;
    setPosition(0);
  };
  const seek = (at: number) => {
    if (player.current) player.current.currentTime = at;
    setPosition(at);
  };

  // ----- export -----
  const showExport = (status: ExportStatus) => {
    if (status.status === "conflict") setConflict(status.conflictToken);
    else if (status.status === "completed") setNotice({ say: (t) => t("tts.exported", { file: status.fileName ?? "" }) });
  };
  // A refused file name says what the chosen format needs.
  const showExportFailure = (reason: unknown) => {
    const extension = document.exportFormat;
    if (isRefusedExportPath(reason)) {
      setNotice({ say: (t) => t("tts.exportPathRefused", { extension }), alert: true });
    } else showFailure(reason);
  };
  const exportAudio = () => {
    if (!currentAudio) return;
    setNotice(null);
    backend
      .invoke<ExportStatus>("begin_audio_export", {
        request: { artifactId: currentAudio.id, suggestedName: document.exportName, targetFormat: document.exportFormat },
      })
      .then(showExport, showExportFailure);
  };
  const resolveExport = (choice: "replace" | "keep_both" | "cancel") => {
    const token = conflict;
    setConflict(null);
    backend
      .invoke<ExportStatus>("resolve_audio_export", { request: { conflictToken: token, choice } })
      .then(showExport, showExportFailure);
  };

  // ----- the two players -----
  const playerProps = {
    ref: player,
    src: source ?? undefined,
    preload: "auto",
    onCanPlay: () => {
      if (!autoPlay.current) return;
      autoPlay.current = false;
      void player.current?.play()?.catch(() => showGenericFailure());
    },
    onPlaying: () => {
      clearStartLimit();
      setPlaying(true);
      setPreparing((p) => (p === "document" ? "none" : p));
    },
    onPause: () => setPlaying(false),
    onEnded: () => setPlaying(false),
    onLoadedMetadata: (e: { currentTarget: HTMLAudioElement }) =>
      setAudioDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0),
    onError: (e: { currentTarget: HTMLAudioElement }) => {
      if (source !== null) recoverMedia(e.currentTarget, backend, showGenericFailure);
    },
  } as const;
  const previewProps = {
    ref: previewPlayer,
    hidden: true,
    src: previewSource ?? undefined,
    onPlaying: () => {
      if (closeMenuOnPlay.current) onSelectionPlaying();
    },
    onEnded: previewEnded,
    onError: (e: { currentTarget: HTMLAudioElement }) => {
      if (previewSource !== null) recoverMedia(e.currentTarget, backend, showGenericFailure);
    },
  } as const;

  const confirmCloud = () => {
    const pending = cloudPending;
    setCloudPending(null);
    pending?.run();
  };

  return {
    busy: preparing !== "none",
    play,
    stop,
    seek,
    previewVoice,
    playSelection,
    exportAudio,
    resolveExport,
    conflict,
    cloudPending: cloudPending?.action ?? null,
    cancelCloud: () => setCloudPending(null),
    confirmCloud,
    playerProps,
    previewProps,
  };
}
