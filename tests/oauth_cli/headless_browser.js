// A browser for kivo's $BROWSER in tests: opens the URL it is given in headless Chromium through
// chromedriver's WebDriver HTTP API, clicks the consent page's "Allow" button, and waits until the
// browser has left the authorization server (it has followed the redirect to kivo's loopback listener).
// What happens is written to the file named by KIVO_TEST_BROWSER_LOG; the last line is "done" or
// "failed: <why>".
//
//   BROWSER="node headless_browser.js" kivo auth login <agent>
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const logFile = process.env.KIVO_TEST_BROWSER_LOG || path.join(os.tmpdir(), "kivo-test-browser.log");
const log = (line) => fs.appendFileSync(logFile, line + "\n");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startDriver() {
  const driver = spawn(process.env.KIVO_TEST_CHROMEDRIVER || "chromedriver", ["--port=0"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const port = await new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error("chromedriver did not start: " + seen)), 20000);
    driver.stdout.on("data", (chunk) => {
      seen += chunk;
      const m = /started successfully on port (\d+)/.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    driver.on("exit", (code) => reject(new Error("chromedriver exited with " + code + ": " + seen)));
  });
  return { driver, base: "http://127.0.0.1:" + port };
}

async function call(base, method, route, body) {
  const res = await fetch(base + route, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(method + " " + route + ": " + JSON.stringify(answer.value || answer));
  return answer.value;
}

async function main() {
  const url = process.argv[2];
  log("opening " + url);
  const { driver, base } = await startDriver();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-chromium-"));
  let session;
  try {
    const created = await call(base, "POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "goog:chromeOptions": {
            binary: process.env.KIVO_TEST_CHROMIUM || "/usr/bin/chromium",
            args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                   "--user-data-dir=" + profile],
          },
        },
      },
    });
    session = "/session/" + created.sessionId;
    await call(base, "POST", session + "/url", { url });
    log("consent page: " + (await call(base, "GET", session + "/title")));
    const button = await call(base, "POST", session + "/element", { using: "css selector", value: "#allow" });
    // The W3C web element reference: its one member's value is the element's ID.
    const elementId = button["element-6066-11e4-a52e-4f735466cecf"] || Object.values(button)[0];
    await call(base, "POST", session + "/element/" + elementId + "/click", {});
    const authOrigin = new URL(url).origin;
    for (let i = 0; i < 100; i++) {
      const now = await call(base, "GET", session + "/url");
      if (new URL(now).origin !== authOrigin) {
        log("redirected to " + new URL(now).origin + new URL(now).pathname);
        break;
      }
      await sleep(100);
    }
    log("page: " + (await call(base, "GET", session + "/source")).replace(/\s+/g, " ").slice(0, 300));
    log("done");
  } finally {
    if (session) await call(base, "DELETE", session).catch(() => {});
    driver.kill();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  log("failed: " + err.message);
  process.exitCode = 1;
});
