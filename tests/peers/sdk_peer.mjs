// Streams one answer with an official SDK from our fake provider and prints what the SDK
// assembled, so the tests can compare it with our engines' reply.
//   node sdk_peer.mjs <input.json>
import { readFileSync } from 'node:fs';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

// Input: a file (its path the first argument) holding {"wire": ..., "baseUrl": ...}.
const { wire, baseUrl: baseURL } = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = { text: '', thinking: '', signature: '', tool_calls: [], usage: {} };

if (wire === 'openai') {
  const client = new OpenAI({ apiKey: 'sk-test', baseURL, maxRetries: 0 });
  const stream = client.chat.completions.stream({
    model: 'm1', messages: [{ role: 'user', content: 'hi' }], stream_options: { include_usage: true },
  });
  const completion = await stream.finalChatCompletion();
  const message = completion.choices[0].message;
  out.text = message.content ?? '';
  for (const call of message.tool_calls ?? []) {
    out.tool_calls.push({ id: call.id, name: call.function.name, arguments: JSON.parse(call.function.arguments || '{}') });
  }
  // The prompt's count includes its cached tokens; the engine's usage counts them apart.
  const cached = completion.usage?.prompt_tokens_details?.cached_tokens ?? 0;
  out.usage = {
    input: Math.max(0, (completion.usage?.prompt_tokens ?? 0) - cached),
    output: completion.usage?.completion_tokens ?? 0,
    cache_read: cached,
    cache_write: 0,
  };
  out.stop = completion.choices[0].finish_reason;
} else {
  const client = new Anthropic({ apiKey: 'sk-test', baseURL, maxRetries: 0 });
  const stream = client.messages.stream({ model: 'claude-sonnet-4-5', max_tokens: 1000, messages: [{ role: 'user', content: 'hi' }] });
  const message = await stream.finalMessage();
  for (const block of message.content) {
    if (block.type === 'text') out.text += block.text;
    if (block.type === 'thinking') { out.thinking += block.thinking; out.signature += block.signature; }
    if (block.type === 'tool_use') out.tool_calls.push({ id: block.id, name: block.name, arguments: block.input });
  }
  out.usage = {
    input: message.usage.input_tokens ?? 0,
    output: message.usage.output_tokens ?? 0,
    cache_read: message.usage.cache_read_input_tokens ?? 0,
    cache_write: message.usage.cache_creation_input_tokens ?? 0,
  };
  out.stop = message.stop_reason;
}
console.log(JSON.stringify(out));
