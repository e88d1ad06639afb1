// The Markdown renderer of the answer view, in a module of its own: the
// parser is the largest part of the page's scripts, and no first screen needs
// it, so it loads after the page has started.

import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

export type { Components };

export default function MarkdownBody({ source, components }: { source: string; components: Components }) {
  return (
    <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml components={components}>
      {source}
    </ReactMarkdown>
  );
}
