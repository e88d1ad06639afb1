import { useId } from "react";

const VIEW_W = 1278;
const VIEW_H = 1047;

/** The product's mark and word mark; each instance keeps a gradient of its own. */
export function VeloraLogo({ width, className }: { width: number; className?: string }) {
  const gradient = `velora-logo-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  return (
    <svg
      className={["velora-logo", className].filter(Boolean).join(" ")}
      viewBox={`0 0 ${VIEW_W} ${VIEW_H}`}
      width={width}
      height={Math.round((width * VIEW_H) / VIEW_W)}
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
    </svg>
  );
}
