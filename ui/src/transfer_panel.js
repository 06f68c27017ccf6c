// A compact list of the files on their way to one phone, drawn from its queue: per file the
// name, a bar, the phase or the outcome, and Cancel while it can still be cancelled.
import { canCancel, percentDone, stateText } from "./file_queue.js";

const ENDED = new Set(["failed", "cancelled"]);

function makeRow(item) {
  const row = document.createElement("div");
  row.className = "transfer";
  row.dataset.id = String(item.id);
  row.innerHTML =
    `<div class="transfer-line"><span class="transfer-name"></span>` +
    `<span class="transfer-pct" aria-hidden="true"></span>` +
    `<button type="button" class="transfer-cancel">Cancel</button></div>` +
    `<progress class="transfer-bar" max="100" value="0"></progress>` +
    `<p class="transfer-text"></p>`;
  const name = row.querySelector(".transfer-name");
  name.textContent = item.name;
  name.title = item.name;
  row.querySelector(".transfer-bar").setAttribute("aria-label", item.name);
  row.querySelector(".transfer-cancel").setAttribute("aria-label", `Cancel ${item.name}`);
  return row;
}

function fill(row, item) {
  const percent = percentDone(item);
  row.dataset.state = item.state;
  row.querySelector(".transfer-pct").textContent = ENDED.has(item.state) ? "" : `${percent} %`;
  const bar = row.querySelector(".transfer-bar");
  bar.value = percent;
  bar.hidden = ENDED.has(item.state);
  row.querySelector(".transfer-cancel").hidden = !canCancel(item);
  const text = row.querySelector(".transfer-text");
  if (text.textContent !== stateText(item)) text.textContent = stateText(item);
}

// panel: an element marked role="status"; onDone(item) for each file that went through while
// the panel showed it. Returns the way to stop showing the queue.
export function bindTransferPanel(panel, queue, { onDone = () => {} } = {}) {
  const rows = new Map(); // item id -> { row, state }

  function draw(items) {
    const shown = new Set(items.map((item) => item.id));
    for (const [id, { row }] of rows) {
      if (shown.has(id)) continue;
      row.remove();
      rows.delete(id);
    }
    for (const item of items) {
      let entry = rows.get(item.id);
      if (!entry) {
        entry = { row: makeRow(item), state: item.state };
        rows.set(item.id, entry);
        panel.append(entry.row);
      } else if (item.state === "done" && entry.state !== "done") {
        onDone(item);
      }
      entry.state = item.state;
      fill(entry.row, item);
    }
    panel.hidden = items.length === 0;
  }

  function onClick(event) {
    const button = event.target.closest(".transfer-cancel");
    if (button) queue.cancel(Number(button.closest(".transfer").dataset.id));
  }

  panel.replaceChildren();
  panel.addEventListener("click", onClick);
  const stop = queue.subscribe(draw);
  draw(queue.items());
  return () => {
    stop();
    panel.removeEventListener("click", onClick);
    panel.replaceChildren();
    panel.hidden = true;
  };
}
