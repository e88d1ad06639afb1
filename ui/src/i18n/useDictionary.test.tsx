import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { formatBytes } from "./format";
import { dictionary, languageReady, setLanguagePreference } from "./language";
import { useDictionary } from "./useDictionary";

function Panel() {
  const t = useDictionary();
  return (
    <div>
      <h1>{t.panel.exit.title}</h1>
      <p>{t.chat.execution.moreFiles(3)}</p>
    </div>
  );
}

beforeEach(() => {
  localStorage.clear();
  setLanguagePreference("ru");
});
afterEach(() => setLanguagePreference("ru"));

describe("the language switch", () => {
  it("re-renders a screen's texts once the language's dictionary is in", async () => {
    render(<Panel />);
    expect(screen.getByRole("heading").textContent).toBe("Выйти из ВЕЛОРЫ?");
    expect(screen.getByText("Ещё 3 файла")).toBeTruthy();
    await act(async () => {
      setLanguagePreference("en");
      await languageReady();
    });
    expect(screen.getByRole("heading").textContent).toBe("Quit VELORA?");
    expect(screen.getByText("3 more files")).toBeTruthy();
    act(() => setLanguagePreference("ru"));
    expect(screen.getByRole("heading").textContent).toBe("Выйти из ВЕЛОРЫ?");
  });

  it("leaves a text built before the switch in its language", async () => {
    const error = `${dictionary().chat.attachments.attachFailed}. ${formatBytes(1536)}`;
    setLanguagePreference("en");
    await languageReady();
    expect(error).toBe("Не удалось прикрепить файл. 1,5 КБ");
    expect(dictionary().chat.attachments.attachFailed).toBe("Couldn't attach the file");
    expect(formatBytes(1536)).toBe("1.5 KB");
  });
});
