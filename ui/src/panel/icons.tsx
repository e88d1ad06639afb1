// Small line icons of the panel, drawn inline so they need no icon font.

const base = { width: 16, height: 16, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", strokeWidth: 2, strokeLinecap: "round" as const, strokeLinejoin: "round" as const, "aria-hidden": true };

export const MicIcon = ({ crossed }: { crossed?: boolean }) => (
  <svg {...base}>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
    {crossed && <path d="M4 4l16 16" />}
  </svg>
);
export const StopIcon = () => (
  <svg {...base} width={10} height={10}>
    <rect x="5" y="5" width="14" height="14" rx="2" fill="currentColor" />
  </svg>
);
export const SendIcon = () => (
  <svg {...base}>
    <path d="M12 19V5M6 11l6-6 6 6" />
  </svg>
);
export const PowerIcon = () => (
  <svg {...base}>
    <path d="M12 3v9M6.3 7a8 8 0 1 0 11.4 0" />
  </svg>
);
