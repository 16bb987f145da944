import { useCallback, useEffect, useState } from "react";
import type { Unlisten } from "../../api/backend";
import type { AudioInputDevice, ProjectSummary, SttCapability, SttInterim, TranscriptSegment } from "../../api/types";
import { useAppState } from "../../state/AppStateProvider";
import {
  elapsedMs,
  isDiarizing,
  isPaused,
  isReady,
  isRecording,
  lacksLiveCapture,
  recordButton,
} from "./session";
import type { ProjectOpening } from "./StartView";
import type { SttWorkspaceState } from "./useWorkspace";

export const pollIntervalMs = 1000;
export type SourceMode = "microphone" | "desktop";

// The capture of an open project: the locale and what it can do, the audio source and
// device, the speaker count, the live session's controls, its live events and elapsed time,
// and the import a new project was created for.
export function useCapture(ws: SttWorkspaceState, project: ProjectSummary, opening: ProjectOpening) {
  const { snapshot } = useAppState();
  const { backend, projectId, workspaceRef, session, sessionId, transcriptRef, disposed, busy, act, reload, showFailure } =
    ws;
  const { takePendingImport, discardCreated } = opening;

  const [locale, setLocale] = useState(project.locale || "en-US");
  const [capability, setCapability] = useState<SttCapability | null>(null);
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [device, setDevice] = useState("system-default");
  const [sourceMode, setSourceMode] = useState<SourceMode>("microphone");
  const [speakerCount, setSpeakerCount] = useState(1);
  const [interim, setInterim] = useState<SttInterim | null>(null);
  const [microphoneTested, setMicrophoneTested] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  const ready = isReady(capability);
  const recording = isRecording(session);
  const paused = isPaused(session);
  const diarizing = isDiarizing(session);
  const desktopMode = sourceMode === "desktop";
  const elapsed = elapsedMs(session, now);
  const noLiveCapture = lacksLiveCapture(capability);

  const importRecording = useCallback(
    (recognitionLocale: string, count: number) =>
      act(() =>
        backend.invoke("import_media_for_transcription", {
          request: { projectId },
          locale: recognitionLocale,
          speakerCount: count,
        }),
      ),
    [act, backend, projectId],
  );

  // Opening: the workspace, then the source and speaker count of its session; a project
  // created for an import runs it now, and goes again when the import stores nothing (a
  // failure or a cancelled dialog), also when the view has closed meanwhile.
  useEffect(() => {
    const pending = takePendingImport(projectId);
    if (pending !== null) setSpeakerCount(pending);
    reload().then(
      (loaded) => {
        if (disposed.current || loaded.session === null) return;
        setSourceMode(loaded.session.inputDeviceId === "desktop-default" ? "desktop" : "microphone");
        if (pending === null) setSpeakerCount(loaded.session.requestedSpeakerCount);
      },
      showFailure,
    );
    if (pending === null) return;
    const outcome: { imported: boolean; reason: unknown } = { imported: false, reason: null };
    void act(async () => {
      try {
        const answer = await backend.invoke("import_media_for_transcription", {
          request: { projectId },
          locale: project.locale || "en-US",
          speakerCount: pending,
        });
        outcome.imported = answer !== null;
      } catch (reason) {
        outcome.reason = reason ?? "null";
        throw reason;
      }
    }).then(() => {
      if (!outcome.imported) void discardCreated(projectId, outcome.reason);
    });
    // Runs once for this project: the workspace is keyed by it.
  }, []);

  // The capability of the locale, and the input devices when it is available.
  useEffect(() => {
    let live = true;
    setCapability(null);
    backend.invoke<SttCapability | null>("get_stt_capability", { request: { locale } }).then(
      (answer) => {
        if (!live) return;
        setCapability(answer);
        if (!answer?.available) return;
        backend.invoke<AudioInputDevice[] | null>("list_audio_input_devices", { locale }).then(
          (list) => {
            if (!live) return;
            const found = list ?? [];
            setDevices(found);
            setDevice(found.find((d) => d.isDefault)?.id ?? "system-default");
          },
          () => {
            if (!live) return;
            setDevices([]);
            setDevice("system-default");
          },
        );
      },
      (reason) => {
        if (live) showFailure(reason);
      },
    );
    return () => {
      live = false;
    };
  }, [backend, locale, showFailure]);

  // While recording: the elapsed time and the workspace every second.
  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(() => {
      setNow(Date.now());
      reload().catch(showFailure);
    }, pollIntervalMs);
    return () => clearInterval(timer);
  }, [recording, reload, showFailure]);

  // Live events of this session, inside the shell only. Each event is checked against the
  // session shown when it arrives: a listener of the last session may still be called.
  useEffect(() => {
    if (!backend.inShell || sessionId === null) return;
    let live = true;
    const stops: Unlisten[] = [];
    const keep = (subscription: Promise<Unlisten>) =>
      subscription.then(
        (stop) => {
          if (live) stops.push(stop);
          else stop();
        },
        () => {},
      );
    void keep(
      backend.listen<TranscriptSegment>("stt-segment", (segment) => {
        if (segment.sessionId !== workspaceRef.current.session?.id) return;
        if (transcriptRef.current.appendLive(segment)) setInterim(null);
      }),
    );
    void keep(
      backend.listen<SttInterim>("stt-interim", (payload) => {
        if (payload.sessionId === workspaceRef.current.session?.id) setInterim(payload);
      }),
    );
    void keep(backend.listen("stt-session", () => void reload().catch(showFailure)));
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, [backend, sessionId, reload, showFailure]);

  const record = recordButton({
    ready,
    busy,
    state: session?.state ?? null,
    desktopMode,
    supportsDesktopAudio: capability?.supportsDesktopAudio ?? false,
    liveCapture: !noLiveCapture,
  });

  const pressRecord = () => {
    void act(() => {
      if (record.action === "pause") return backend.invoke("pause_live_stt", { request: { sessionId } });
      if (record.action === "resume") return backend.invoke("resume_live_stt", { request: { sessionId } });
      return backend.invoke("start_live_stt", {
        request: {
          projectId,
          locale,
          inputDeviceId: desktopMode ? "desktop-default" : device,
          rawRecordingEnabled: snapshot.settings.rawRecordingEnabled,
          speakerCount,
        },
      });
    });
  };

  const chooseSource = (mode: SourceMode) => {
    if (mode === sourceMode) return;
    const state = session?.state;
    if (sessionId !== null && (state === "recording" || state === "paused" || state === "recoverable")) {
      void act(async () => {
        await backend.invoke("switch_live_stt_source", {
          request: { sessionId, inputDeviceId: mode === "desktop" ? "desktop-default" : "system-default" },
        });
        if (!disposed.current) setSourceMode(mode);
      });
    } else setSourceMode(mode);
  };

  const testMicrophone = () => {
    void act(() => backend.invoke("test_audio_input", { locale })).then((done) => {
      if (done && !disposed.current) setMicrophoneTested(true);
    });
  };

  const stop = () => void act(() => backend.invoke("stop_live_stt", { request: { sessionId } }));
  const cancel = () => void act(() => backend.invoke("cancel_live_stt", { request: { sessionId } }));

  return {
    session,
    locale,
    setLocale,
    capability,
    devices,
    device,
    setDevice,
    desktopMode,
    speakerCount,
    setSpeakerCount,
    interim,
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
    stop,
    cancel,
    importRecording,
  };
}

export type Capture = ReturnType<typeof useCapture>;
