// A scripted stand-in for the user's browser: follows an authorize link,
// fills the provider's login form (any name, any password) and consent form,
// and finally requests the redirect address like a browser would.
//
//   node scripted_browser.mjs URL
//
// Environment: SCRIPTED_LOGIN (login name, default "alice"), SCRIPTED_LOG
// (file that receives one line per step), SCRIPTED_COOKIES (cookies the
// browser already holds, "name=value; name=value").
import fs from 'node:fs';

const start = process.argv[2];
const login = process.env.SCRIPTED_LOGIN || 'alice';
const logFile = process.env.SCRIPTED_LOG;
const note = (line) => { if (logFile) fs.appendFileSync(logFile, `${line}\n`); };

const jar = new Map();
for (const pair of (process.env.SCRIPTED_COOKIES || '').split(';')) {
  const eq = pair.indexOf('=');
  if (eq > 0) jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
}
const cookieHeader = () => [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
const unescapeHtml = (s) => s.replace(/&amp;/g, '&').replace(/&#x2F;/g, '/').replace(/&#39;/g, "'").replace(/&quot;/g, '"');

let url = start;
let method = 'GET';
let body;
try {
  for (let step = 0; step < 40; step += 1) {
    const headers = { cookie: cookieHeader() };
    if (body) headers['content-type'] = 'application/x-www-form-urlencoded';
    const res = await fetch(url, { method, body, headers, redirect: 'manual' });
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    note(`${method} ${url} -> ${res.status}`);
    if (res.status >= 300 && res.status < 400 && res.headers.get('location')) {
      url = new URL(res.headers.get('location'), url).href;
      method = 'GET';
      body = undefined;
      continue;
    }
    const text = await res.text();
    const form = text.match(/<form[^>]*action="([^"]+)"/);
    const prompt = text.match(/name="prompt" value="([^"]+)"/);
    if (!form || !prompt) {
      note(`END ${res.status} ${text.slice(0, 200)}`);
      process.exit(res.status < 400 ? 0 : 1);
    }
    url = new URL(unescapeHtml(form[1]), url).href;
    method = 'POST';
    body = prompt[1] === 'login'
      ? new URLSearchParams({ prompt: 'login', login, password: 'any-password' }).toString()
      : new URLSearchParams({ prompt: prompt[1] }).toString();
  }
  note('END too many steps');
  process.exit(1);
} catch (err) {
  note(`ERROR ${method} ${url} ${err}`);
  process.exit(1);
}
