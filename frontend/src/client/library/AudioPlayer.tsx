// The preview audio player: one hidden audio element per source, fades in and out with a short
// gain ramp, seek, mute and volume, and a status line.

import { useCallback, useEffect, useRef, useState } from "react";

export type PlayerPhase = "idle" | "loading" | "playing" | "paused" | "ended" | "error" | "unsupported";

export interface PlayerState {
  phase: PlayerPhase;
  currentTime: number;
  duration: number;
  volume: number;
  muted: boolean;
}

export const rampMs = 180;
export const rampStepMs = 10;

/** The gain after a fraction `a` (0..1) of a ramp from `from` to `to`, along smoothstep. */
export function rampGain(from: number, to: number, a: number): number {
  const x = Math.min(1, Math.max(0, a));
  return from + (to - from) * x * x * (3 - 2 * x);
}

/** "m:ss", or "h:mm:ss" from one hour on; whole seconds, negative and non-finite as 0. */
export function formatClock(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

export function statusText(phase: PlayerPhase): string {
  switch (phase) {
    case "unsupported":
      return "This preview format is not supported by the audio engine.";
    case "error":
      return "Preview audio could not be loaded.";
    case "loading":
      return "Loading preview audio";
    case "ended":
      return "Playback ended";
    case "playing":
      return "Playing";
    default:
      return "Ready";
  }
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export interface PreviewAudio {
  state: PlayerState;
  toggle: () => void;
  seek: (time: number) => void;
  setVolume: (volume: number) => void;
  toggleMute: () => void;
  /** Ramps out and pauses (the drawer is closing). */
  fadeOut: () => void;
}

export function usePreviewAudio(src: string | null, knownDuration: number | null): PreviewAudio {
  const [state, setState] = useState<PlayerState>({ phase: "idle", currentTime: 0, duration: knownDuration ?? 0, volume: 1, muted: false });
  const element = useRef<HTMLAudioElement | null>(null);
  const gain = useRef(1);
  const settings = useRef({ volume: 1, muted: false });
  const ramp = useRef<{ timer: number; done: () => void } | null>(null);
  const action = useRef(0);
  const fadingOut = useRef(false);
  const knownRef = useRef(knownDuration);
  knownRef.current = knownDuration;

  const applyVolume = useCallback(() => {
    const el = element.current;
    if (!el) return;
    el.volume = clamp01(settings.current.volume * gain.current);
    el.muted = settings.current.muted;
  }, []);

  const cancelRamp = useCallback(() => {
    if (ramp.current) window.clearInterval(ramp.current.timer);
    ramp.current = null;
  }, []);

  const rampTo = useCallback(
    (target: number, done: () => void = () => undefined) => {
      cancelRamp();
      const from = gain.current;
      const started = performance.now();
      const timer = window.setInterval(() => {
        const a = (performance.now() - started) / rampMs;
        gain.current = rampGain(from, target, a);
        applyVolume();
        if (a >= 1) {
          cancelRamp();
          done();
        }
      }, rampStepMs);
      ramp.current = { timer, done };
    },
    [applyVolume, cancelRamp],
  );

  // One element per source, added to the document and removed with it.
  useEffect(() => {
    if (!src) return;
    const el = document.createElement("audio");
    el.preload = "metadata";
    el.hidden = true;
    element.current = el;
    gain.current = 1;
    applyVolume();
    const set = (patch: Partial<PlayerState>) => setState((s) => ({ ...s, ...patch }));
    const durationOf = () => (Number.isFinite(el.duration) && el.duration > 0 ? el.duration : (knownRef.current ?? 0));
    const listeners: [string, () => void][] = [
      ["loadstart", () => set({ phase: "loading", duration: knownRef.current ?? 0, currentTime: 0 })],
      ["loadedmetadata", () => set({ phase: "paused", duration: durationOf() })],
      ["durationchange", () => set({ duration: durationOf() })],
      ["timeupdate", () => set({ currentTime: el.currentTime })],
      ["playing", () => set({ phase: "playing" })],
      ["pause", () => set({ phase: el.ended ? "ended" : "paused" })],
      ["ended", () => set({ phase: "ended" })],
      ["error", () => set({ phase: el.error?.code === 4 ? "unsupported" : "error" })],
    ];
    for (const [name, fn] of listeners) el.addEventListener(name, fn);
    document.body.appendChild(el);
    el.src = src;
    return () => {
      action.current += 1;
      cancelRamp();
      for (const [name, fn] of listeners) el.removeEventListener(name, fn);
      const drop = () => {
        el.pause();
        el.removeAttribute("src");
        el.load?.();
        el.remove();
      };
      if (!el.paused) {
        // Ramp out on the detached element before dropping it.
        const from = gain.current;
        const started = performance.now();
        // The global timer functions, not the window's: the ramp may outlive the page's window
        // object (a test environment torn down meanwhile).
        const timer = globalThis.setInterval(() => {
          const a = (performance.now() - started) / rampMs;
          el.volume = clamp01(settings.current.volume * rampGain(from, 0, a));
          if (a >= 1) {
            globalThis.clearInterval(timer);
            drop();
          }
        }, rampStepMs);
      } else drop();
      if (element.current === el) element.current = null;
      setState((s) => ({ ...s, phase: "idle", currentTime: 0 }));
    };
  }, [src, applyVolume, cancelRamp]);

  const play = useCallback(() => {
    const el = element.current;
    if (!el) return;
    const id = ++action.current;
    fadingOut.current = false;
    cancelRamp();
    gain.current = 0;
    applyVolume();
    if (el.ended) el.currentTime = 0;
    Promise.resolve()
      .then(() => el.play())
      .then(
        () => {
          if (id === action.current) rampTo(1);
        },
        (failure: unknown) => {
          if (id !== action.current) return;
          const name = (failure as { name?: string } | null)?.name;
          if (name === "AbortError") {
            setState((s) => ({ ...s, phase: el.ended ? "ended" : el.paused ? "paused" : "playing" }));
          } else {
            setState((s) => ({ ...s, phase: name === "NotSupportedError" || el.error?.code === 4 ? "unsupported" : "error" }));
          }
        },
      );
  }, [applyVolume, cancelRamp, rampTo]);

  const pauseWithRamp = useCallback(() => {
    const el = element.current;
    if (!el) return;
    const id = ++action.current;
    fadingOut.current = true;
    rampTo(0, () => {
      if (id !== action.current) return;
      fadingOut.current = false;
      el.pause();
    });
  }, [rampTo]);

  const toggle = useCallback(() => {
    const el = element.current;
    if (!el) return;
    // A second press while fading out plays again.
    if (!el.paused && !fadingOut.current) pauseWithRamp();
    else play();
  }, [pauseWithRamp, play]);

  const seek = useCallback((time: number) => {
    const el = element.current;
    if (!el || !Number.isFinite(time)) return;
    el.currentTime = time;
    setState((s) => ({ ...s, currentTime: time }));
  }, []);

  const setVolume = useCallback(
    (volume: number) => {
      const v = clamp01(volume);
      // Volume 0 mutes; raising it again unmutes.
      settings.current = { volume: v, muted: v === 0 };
      applyVolume();
      setState((s) => ({ ...s, volume: v, muted: settings.current.muted }));
    },
    [applyVolume],
  );

  const toggleMute = useCallback(() => {
    settings.current = { ...settings.current, muted: !settings.current.muted };
    applyVolume();
    setState((s) => ({ ...s, muted: settings.current.muted }));
  }, [applyVolume]);

  const fadeOut = useCallback(() => {
    const el = element.current;
    if (el && !el.paused) pauseWithRamp();
  }, [pauseWithRamp]);

  return { state, toggle, seek, setVolume, toggleMute, fadeOut };
}

/** The player's controls for one preview source. `closing` ramps playback out and pauses. */
export function AudioPlayer({ src, title, knownDuration, closing }: { src: string; title: string; knownDuration: number | null; closing?: boolean }) {
  const audio = usePreviewAudio(src, knownDuration);
  const { state } = audio;
  const fadeOut = audio.fadeOut;
  useEffect(() => {
    if (closing) fadeOut();
  }, [closing, fadeOut]);
  const playing = state.phase === "playing";
  const failed = state.phase === "error" || state.phase === "unsupported";
  return (
    <div className="player">
      <button type="button" className="play" aria-label={`${playing ? "Pause" : "Play"} ${title}`} onClick={audio.toggle} disabled={failed}>
        {playing ? "❚❚" : "▶"}
      </button>
      <input
        type="range"
        aria-label={`Seek through ${title}`}
        min={0}
        max={state.duration}
        step={0.1}
        value={Math.min(state.currentTime, state.duration)}
        disabled={state.duration === 0 || failed}
        onChange={(e) => audio.seek(Number(e.target.value))}
      />
      <span className="time">{`${formatClock(state.currentTime)} / ${formatClock(state.duration)}`}</span>
      <button type="button" aria-label={state.muted ? "Unmute preview audio" : "Mute preview audio"} onClick={audio.toggleMute}>
        {state.muted ? "Muted" : "Volume"}
      </button>
      <input
        type="range"
        aria-label="Preview audio volume"
        min={0}
        max={1}
        step={0.05}
        value={state.volume}
        onChange={(e) => audio.setVolume(Number(e.target.value))}
      />
      <span className={failed ? "status alert" : "status"} role={failed ? "alert" : "status"}>
        {statusText(state.phase)}
      </span>
    </div>
  );
}
