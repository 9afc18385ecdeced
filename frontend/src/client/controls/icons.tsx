// The small marks of the page's controls (window buttons, close buttons, a select's arrow),
// drawn in the text's colour at the text's size. They are drawn rather than written: the page's
// font has no glyph for them, and one taken from whatever fonts the system has would look
// different from one desktop to the next, or be missing, and would cost the first layout a
// search through those fonts.

const drawn = { width: "1em", height: "1em", viewBox: "0 0 16 16", className: "mark", "aria-hidden": true, focusable: false } as const;
const line = { fill: "none", stroke: "currentColor", strokeWidth: 1.5, strokeLinecap: "round", strokeLinejoin: "round" } as const;

export function CloseMark() {
  return (
    <svg {...drawn}>
      <path {...line} d="M4 4l8 8M12 4l-8 8" />
    </svg>
  );
}

export function MinimizeMark() {
  return (
    <svg {...drawn}>
      <path {...line} d="M3.5 8h9" />
    </svg>
  );
}

export function MaximizeMark() {
  return (
    <svg {...drawn}>
      <rect {...line} x="3.5" y="3.5" width="9" height="9" rx="1" />
    </svg>
  );
}

export function RestoreMark() {
  return (
    <svg {...drawn}>
      <rect {...line} x="3.5" y="5.5" width="7" height="7" rx="1" />
      <path {...line} d="M6 3.5h5.5a1 1 0 0 1 1 1V10" />
    </svg>
  );
}

export function DownArrowMark() {
  return (
    <svg {...drawn}>
      <path fill="currentColor" d="M4 4.5h8l-4 5.5z" />
    </svg>
  );
}
