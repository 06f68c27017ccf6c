import assert from "node:assert/strict";
import { test } from "node:test";
import { renderDeviceCard, renderDeviceList, stateLabel } from "../src/device_card.js";

const usbReady = { serial: "R58M40ABCDE", state: "device", model: "Galaxy S21", wireless: false, hint: null };
const wifiReady = { serial: "192.168.1.42:5555", state: "device", model: "Pixel 7", wireless: true, hint: null };
const unauthorized = {
  serial: "ZY22",
  state: "unauthorized",
  model: null,
  wireless: false,
  hint: 'Unlock the phone and tap "Allow".',
};

// Action buttons of a card, as attribute maps.
function buttons(markup) {
  return [...markup.matchAll(/<button([^>]*)>/g)].map(([, attrs]) => {
    const map = {};
    for (const [, key, value] of attrs.matchAll(/([\w-]+)(?:="([^"]*)")?/g)) map[key] = value ?? true;
    return map;
  });
}

test("state labels", () => {
  const cases = [
    ["device", "Ready"],
    ["unauthorized", "Needs approval"],
    ["offline", "Offline"],
    ["recovery", "recovery"],
    ["no", "no"],
  ];
  for (const [state, label] of cases) assert.equal(stateLabel(state), label, state);
});

test("a ready USB phone offers Wi-Fi and an enabled Mirror button", () => {
  const markup = renderDeviceCard(usbReady);
  assert.match(markup, /class="device-name">Galaxy S21</);
  assert.match(markup, /class="device-serial">R58M40ABCDE</);
  assert.match(markup, /class="state state-ok">Ready</);
  assert.match(markup, /<span class="chip chip-on">.*USB<\/span>/);
  assert.doesNotMatch(markup, /not-ready|device-hint/);
  const [wifi, send, mirror] = buttons(markup);
  assert.deepEqual(
    [wifi["data-act"], wifi["data-serial"], wifi["data-tip"], wifi.disabled],
    ["wifi", "R58M40ABCDE", "Switch this phone to Wi-Fi", undefined],
  );
  assert.deepEqual(
    [send["data-act"], send["data-serial"], send["aria-label"], send.disabled],
    ["send", "R58M40ABCDE", "Send files…", undefined],
  );
  // The card takes dropped files for this phone.
  assert.match(markup, /<article class="device-card" data-serial="R58M40ABCDE">/);
  assert.match(markup, /class="drop-hint">.*Drop to send to Galaxy S21</);
  assert.match(markup, /<div class="transfers" role="status" aria-label="Files sent to Galaxy S21" hidden><\/div>/);
  assert.deepEqual(
    [mirror["data-act"], mirror["data-serial"], mirror["data-name"], mirror["data-wireless"], mirror.disabled],
    ["mirror", "R58M40ABCDE", "Galaxy S21", "false", undefined],
  );
});

test("a wireless phone shows the Wi-Fi chip and a Disconnect button", () => {
  const markup = renderDeviceCard(wifiReady);
  assert.match(markup, /<span class="chip chip-on">.*Wi-Fi<\/span>/);
  assert.doesNotMatch(markup, /USB/);
  const acts = buttons(markup).map((b) => [b["data-act"], b["data-tip"], b["data-wireless"]]);
  assert.deepEqual(acts, [
    ["send", "Send files…", undefined],
    ["forget", "Disconnect Wi-Fi", undefined],
    ["mirror", undefined, "true"],
  ]);
});

test("a phone waiting for approval is dimmed, amber, without Wi-Fi and not mirrorable", () => {
  const markup = renderDeviceCard(unauthorized);
  assert.match(markup, /class="device-card not-ready"/);
  assert.match(markup, /class="device-name">ZY22</, "the serial stands in for a missing model");
  assert.match(markup, /class="state state-warn">Needs approval</);
  assert.match(markup, /class="device-hint">Unlock the phone and tap &#34;Allow&#34;.</);
  assert.doesNotMatch(markup, /drop-hint/, "no drops on a phone that is not ready");
  const all = buttons(markup);
  assert.deepEqual(all.map((b) => b["data-act"]), ["mirror"]);
  assert.equal(all[0].disabled, true);
  assert.equal(all[0]["data-name"], "ZY22");
});

test("every device field is escaped, in text and in attributes", () => {
  const hostile = {
    serial: `x"><img src=y onerror=alert(1)>`,
    state: "<b>odd</b>",
    model: `<i>Pixel</i> & "Co" 'x'`,
    wireless: true,
    hint: "<script>alert(1)</script>",
  };
  const markup = renderDeviceCard(hostile);
  assert.doesNotMatch(markup, /<img|<i>|<b>|<script/);
  assert.match(markup, /&#60;i&#62;Pixel&#60;\/i&#62; &#38; &#34;Co&#34; &#39;x&#39;/);
  assert.match(markup, /&#60;b&#62;odd&#60;\/b&#62;/);
  for (const button of buttons(markup)) {
    assert.equal(button["data-serial"], "x&#34;&#62;&#60;img src=y onerror=alert(1)&#62;");
  }
});

test("the list is the cards in the answer's order, and equal answers give equal markup", () => {
  const list = [unauthorized, usbReady, wifiReady];
  const markup = renderDeviceList(list);
  assert.equal(markup, list.map((device) => renderDeviceCard(device)).join(""));
  assert.ok(markup.indexOf("ZY22") < markup.indexOf("R58M40ABCDE"));
  assert.ok(markup.indexOf("R58M40ABCDE") < markup.indexOf("192.168.1.42:5555"));
  assert.equal(renderDeviceList(structuredClone(list)), markup);
  assert.equal(renderDeviceList([]), "");
});

test("a phone with a mirror window says so, and its button brings the window forward", () => {
  const markup = renderDeviceList([usbReady, wifiReady], new Set([wifiReady.serial]));
  const [usbCard, wifiCard] = markup.split("</article>");
  assert.doesNotMatch(usbCard, /Mirroring/);
  assert.match(usbCard, /data-act="mirror"[^>]*><span data-icon="play"><\/span>Mirror<\/button>/);
  assert.match(wifiCard, /class="state state-ok">Ready<\/span><span class="state state-live">Mirroring<\/span>/);
  assert.match(wifiCard, /data-act="mirror"[^>]*><span data-icon="play"><\/span>Show<\/button>/);
  // The list redraws when a window opens or closes: the markup differs.
  assert.notEqual(markup, renderDeviceList([usbReady, wifiReady]));
});
