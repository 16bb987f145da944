import { useCallback, useMemo, useRef, useState } from "react";
import type { JobAudio } from "../../api/types";

export type Preparing = "none" | "document" | "preview" | "selection";

// The document's audio as prepared, awaited or played. Every preparation carries a
// generation; a reset raises it and answers of older generations are dropped.
export function usePreparedAudio() {
  const [currentAudio, setCurrentAudio] = useState<JobAudio | null>(null);
  const [source, setSource] = useState<string | null>(null);
  const [preparing, setPreparing] = useState<Preparing>("none");
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [audioDuration, setAudioDuration] = useState(0);
  const [waitingJob, setWaitingJob] = useState<{ jobId: string; prep: number; signature: string } | null>(null);

  const player = useRef<HTMLAudioElement>(null);
  const prep = useRef(0);
  const preparedSignature = useRef<string | null>(null);
  const autoPlay = useRef(false);
  const startLimit = useRef<ReturnType<typeof setTimeout> | null>(null);
  const fetchedJob = useRef<string | null>(null);

  const clearStartLimit = useCallback(() => {
    if (startLimit.current !== null) clearTimeout(startLimit.current);
    startLimit.current = null;
  }, []);

  const reset = useCallback(() => {
    prep.current += 1;
    clearStartLimit();
    autoPlay.current = false;
    fetchedJob.current = null;
    if (preparedSignature.current !== null || player.current?.getAttribute("src")) {
      player.current?.pause();
      setSource(null);
      setPlaying(false);
      setPosition(0);
      setAudioDuration(0);
    }
    preparedSignature.current = null;
    setCurrentAudio(null);
    setWaitingJob(null);
    setPreparing("none");
  }, [clearStartLimit]);

  // A project's stored audio, unless a preparation began since `generation` was taken.
  const showStored = useCallback((audio: JobAudio, src: string, generation: number) => {
    if (prep.current !== generation) return;
    setCurrentAudio(audio);
    setSource(src);
  }, []);

  const generation = useCallback(() => prep.current, []);

  return {
    currentAudio,
    setCurrentAudio,
    source,
    setSource,
    preparing,
    setPreparing,
    playing,
    setPlaying,
    position,
    setPosition,
    audioDuration,
    setAudioDuration,
    waitingJob,
    setWaitingJob,
    player,
    prep,
    preparedSignature,
    autoPlay,
    startLimit,
    fetchedJob,
    clearStartLimit,
    reset,
    showStored,
    generation,
    // The part a document's opening and editing use; it keeps its identity.
    control: useMemo(() => ({ reset, showStored, generation }), [reset, showStored, generation]),
  };
}

export type PreparedAudio = ReturnType<typeof usePreparedAudio>;
export type PreparedControl = PreparedAudio["control"];
