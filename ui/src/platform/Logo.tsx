import { useId } from "react";

const VIEW_W = 1278;
const VIEW_H = 1047;
// The mark alone ends above the word mark.
const MARK_H = 700;
// The word mark as outlines: Golos Text Bold at 230 units, 30 between letters, centred under the
// mark on its baseline at 965 (scripts/wordmark-path.py draws it). As text it would wait for the
// font and lay out on every screen that shows it, the window's first frame among them.
const WORDMARK =
  "M156.9 965 97 804H143.1L179.5 912.1L214.4 804H255.8L198.3 965ZM304.2 965V804H421.5V835.8H345.5V867.3H414.6V897.1H345.5V933.2H421.5V965ZM477.9 965V804H519.4V930.9H588.3V965ZM711.4 968Q695.7 968 681.5 963.4Q667.3 958.9 656.5 949Q645.7 939.1 639.5 923.4Q633.4 907.6 633.4 885.7V881Q633.4 860 639.5 844.7Q645.7 829.5 656.5 819.9Q667.3 810.3 681.5 805.6Q695.7 801 711.4 801Q727.5 801 741.6 805.6Q755.8 810.3 766.5 819.9Q777.2 829.5 783.5 844.7Q789.7 860 789.7 881V885.7Q789.7 907.6 783.5 923.4Q777.2 939.1 766.5 949Q755.7 958.9 741.6 963.4Q727.5 968 711.4 968ZM711.4 933.6Q720.7 933.6 728.7 929.3Q736.8 925.1 741.8 914.8Q746.8 904.6 746.8 885.6V881.1Q746.8 863 741.8 853.2Q736.8 843.3 728.7 839.4Q720.7 835.4 711.4 835.4Q702.2 835.4 694.2 839.4Q686.3 843.3 681.1 853.2Q676 863 676 881.1V885.6Q676 904.6 681.1 914.8Q686.3 925.1 694.2 929.3Q702.2 933.6 711.4 933.6ZM846.1 965V804H916.3Q936.5 804 950 810.6Q963.5 817.2 970.4 829.2Q977.3 841.2 977.3 857.8Q977.3 875 969.1 887.3Q960.9 899.7 944.7 905.4L981.9 965H935.9L904.7 909.7H887.6V965ZM887.6 877.5H907.1Q923.6 877.5 929.7 872.6Q935.8 867.7 935.8 857.8Q935.8 847.9 929.7 843Q923.6 838.1 907.1 838.1H887.6ZM1022.1 965 1080.8 804H1122.3L1180.9 965H1137.3L1126.2 934.1H1072.3L1061.3 965ZM1084 902.5H1114.4L1099.3 854.6Z";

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
      {wordmark ? <path fill="currentColor" d={WORDMARK} /> : null}
    </svg>
  );
}
