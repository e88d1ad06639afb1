// Small line icons of the settings sections.

const PATHS: Record<string, string> = {
  general: "M10 6.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zM10 2v2.2M10 15.8V18M2 10h2.2M15.8 10H18M4.3 4.3l1.6 1.6M14.1 14.1l1.6 1.6M4.3 15.7l1.6-1.6M14.1 5.9l1.6-1.6",
  memory: "M6 3.5h8a1.5 1.5 0 0 1 1.5 1.5v11.5L10 13.5l-5.5 3V5A1.5 1.5 0 0 1 6 3.5z",
  computer: "M3 4.5h14v9H3zM7.5 16.5h5M10 13.5v3",
  voice: "M10 2.5a2.5 2.5 0 0 1 2.5 2.5v5a2.5 2.5 0 0 1-5 0V5A2.5 2.5 0 0 1 10 2.5zM5 9.5a5 5 0 0 0 10 0M10 14.5v3",
  connections: "M8 12l4-4M7 9.5L5.2 11.3a2.6 2.6 0 0 0 3.5 3.5l1.8-1.8M13 10.5l1.8-1.8a2.6 2.6 0 0 0-3.5-3.5L9.5 7",
  remote: "M6.5 2.5h7a1 1 0 0 1 1 1v13a1 1 0 0 1-1 1h-7a1 1 0 0 1-1-1v-13a1 1 0 0 1 1-1zM9 15h2",
  billing: "M2.5 5.5h15v9h-15zM2.5 8.5h15M5.5 12h3",
  about: "M10 17.5a7.5 7.5 0 1 0 0-15 7.5 7.5 0 0 0 0 15zM10 9v5M10 6.2v.1",
};

export function SectionIcon(props: { id: string }) {
  const d = PATHS[props.id];
  if (!d) return null;
  return (
    <svg viewBox="0 0 20 20" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      <path d={d} />
    </svg>
  );
}
