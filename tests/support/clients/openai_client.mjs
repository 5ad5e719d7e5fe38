// The official OpenAI client against the program's API server: lists the models, asks for a
// completion whole and streamed, and prints what it got as one JSON line.
//   node openai_client.mjs <base url ending in /v1> <api key>
import OpenAI from "openai";

const [baseURL, apiKey] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 30_000 });

const out = {};
try {
  const models = await client.models.list();
  out.models = models.data.map((m) => m.id);
  const whole = await client.chat.completions.create({
    model: "quonvelli",
    messages: [{ role: "user", content: "Hi from the client" }],
  });
  out.whole = { object: whole.object, content: whole.choices[0].message.content, finish: whole.choices[0].finish_reason };
  const stream = await client.chat.completions.create({
    model: "quonvelli",
    stream: true,
    messages: [{ role: "user", content: "Stream to the client" }],
  });
  let streamed = "";
  let finish = null;
  for await (const chunk of stream) {
    streamed += chunk.choices[0]?.delta?.content ?? "";
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  out.streamed = { content: streamed, finish };
  try {
    await new OpenAI({ baseURL, apiKey: apiKey + "x", maxRetries: 0 }).models.list();
    out.wrongKey = "accepted";
  } catch (e) {
    out.wrongKey = { status: e.status, code: e.code ?? null };
  }
} catch (e) {
  out.error = String(e?.message ?? e);
}
console.log(JSON.stringify(out));
