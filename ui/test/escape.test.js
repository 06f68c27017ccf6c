import assert from "node:assert/strict";
import { test } from "node:test";
import { escapeHtml } from "../src/escape.js";

test("escapeHtml replaces the five markup characters by decimal references", () => {
  const cases = [
    ["plain", "Pixel 7 Pro", "Pixel 7 Pro"],
    ["ampersand", "A&B", "A&#38;B"],
    ["tags", "<b>x</b>", "&#60;b&#62;x&#60;/b&#62;"],
    ["quotes", `say "hi" it's`, "say &#34;hi&#34; it&#39;s"],
    ["already escaped text is escaped again", "&#60;", "&#38;#60;"],
    ["attribute break-out", `" onclick="x`, "&#34; onclick=&#34;x"],
    ["other characters stay", "Ä→é 📱 \n", "Ä→é 📱 \n"],
    ["null", null, ""],
    ["number", 5555, "5555"],
  ];
  for (const [name, input, want] of cases) assert.equal(escapeHtml(input), want, name);
});
