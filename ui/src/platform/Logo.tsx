import { useId } from "react";

const VIEW_W = 1278;
const VIEW_H = 1047;
// The mark alone ends above the word mark.
const MARK_H = 700;

/**
 * The product's mark and word mark; each instance keeps a gradient of its own. Without the word
 * mark (a screen whose heading already names the product) only the mark is drawn.
 */
export function VeloraLogo({ width, className, wordmark = true }: { width: number; className?: string; wordmark?: boolean }) {
  const gradient = `velora-logo-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  return (
    <svg
      className={["velora-logo", className].filter(Boolean).join(" ")}
      viewBox={`0 0 ${VIEW_W} ${wordmark ? VIEW_H : MARK_H}`}
      width={width}
      height={Math.round((width * (wordmark ? VIEW_H : MARK_H)) / VIEW_W)}
      role="img"
      aria-label="VELORA"
    >
      <defs>
        <linearGradient id={gradient} gradientUnits="userSpaceOnUse" x1="380" y1="90" x2="920" y2="640">
          <stop offset="0" stopColor="#4a90f7" />
          <stop offset="1" stopColor="#8154f2" />
        </linearGradient>
      </defs>
      <g fill={`url(#${gradient})`}>
        <path d="M380 90h150l109 330 109-330h150L716 640H562z" />
        <circle cx="639" cy="150" r="62" />
      </g>
      {wordmark ? (
      <text
        x={VIEW_W / 2}
        y="965"
        textAnchor="middle"
        fill="currentColor"
        fontFamily="'Golos Text', system-ui, sans-serif"
        fontSize="230"
        fontWeight="700"
        letterSpacing="30"
      >
        VELORA
      </text>
      ) : null}
    </svg>
  );
}
