// Checks of the page's Content-Security-Policy shared by the served page and the window's.

// What our page must not be able to do, and the directive that is to stop each. `elsewhere` is
// a loopback port that is not the bridge's.
export const refusedByPolicy = {
  "a WebSocket to another port": "connect-src",
  "a fetch of the page's own address": "connect-src",
  "an inline style attribute": "style-src-attr",
  "a style element": "style-src-elem",
  "an inline script": "script-src-elem",
  "eval": "script-src",
  "an image from another address": "img-src",
  "a frame": "frame-src",
  "a plug-in object": "object-src",
  "a base address": "base-uri",
  // Last: were it let through, the page would leave.
  "a form sent": "form-action",
};

// Tries each of the above in the page; resolves with the directives each violated.
export function tryRefusedActions(page, elsewhere) {
  return page.evaluate(async (elsewhere) => {
    const other = `127.0.0.1:${elsewhere}`;
    const add = (tag, attributes, parent = document.body) => {
      const element = document.createElement(tag);
      Object.assign(element, attributes);
      parent.append(element);
      return element;
    };
    const actions = {
      "a WebSocket to another port": () => new WebSocket(`ws://${other}/`),
      "a fetch of the page's own address": () => fetch(`${location.origin}/`).catch(() => {}),
      "an inline style attribute": () => document.body.setAttribute("style", "outline: 1px solid red"),
      "a style element": () => add("style", { textContent: "body { outline: 1px solid red }" }, document.head),
      "an inline script": () => add("script", { textContent: "window.inlineRan = true" }, document.head),
      eval: () => eval("1"),
      "an image from another address": () => add("img", { src: `http://${other}/x.png` }),
      "a frame": () => add("iframe", { src: `http://${other}/` }),
      "a plug-in object": () => add("object", { data: `http://${other}/x.swf`, type: "application/x-shockwave-flash" }),
      "a base address": () => add("base", { href: `http://${other}/` }, document.head),
      "a form sent": () => add("form", { action: `http://${other}/`, method: "post" }).submit(),
    };
    const seen = [];
    document.addEventListener("securitypolicyviolation", (event) => seen.push(event.effectiveDirective));
    const outcome = {};
    for (const [name, act] of Object.entries(actions)) {
      const from = seen.length;
      try {
        act();
      } catch {
        // some engines throw as well as report
      }
      // A report comes after the attempt; give each a generous while.
      const deadline = Date.now() + 10_000;
      while (seen.length === from && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
      outcome[name] = seen.slice(from).join(", ");
    }
    return outcome;
  }, elsewhere);
}

// Collects the engine's console reports of anything the policy refused.
export function watchPolicyReports(page) {
  const reports = [];
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) reports.push(message.text());
  });
  return reports;
}
