// The A2A SDK's own client against the program's A2A agent server: it reads the Agent Card,
// sends a message, streams one, sends the first message again and prints what it got as one
// JSON line, each task in its wire form. With "fail" it sends one message and prints the task.
import { AgentCard, SendMessageRequest, StreamResponse } from '@a2a-js/sdk';
import { Task } from '@a2a-js/sdk';
import { ClientFactory } from '@a2a-js/sdk/client';

const [base, token, mode] = process.argv.slice(2);
const options = { serviceParameters: { Authorization: `Bearer ${token}` } };
const request = (messageId, text) =>
  SendMessageRequest.fromJSON({
    message: { messageId, role: 'ROLE_USER', parts: [{ text }], metadata: { agentName: 'sdk-bot' } },
  });

try {
  const client = await new ClientFactory().createFromUrl(base);
  const out = { card: AgentCard.toJSON(await client.getAgentCard()) };
  if (mode === 'fail') {
    out.failed = Task.toJSON(await client.sendMessage(request('sdk-fail-1', 'This one fails'), options));
  } else {
    out.sent = Task.toJSON(await client.sendMessage(request('sdk-send-1', 'Hello from the SDK'), options));
    out.stream = [];
    for await (const event of client.sendMessageStream(request('sdk-stream-1', 'Stream from the SDK'), options))
      out.stream.push(StreamResponse.toJSON(event));
    out.again = Task.toJSON(await client.sendMessage(request('sdk-send-1', 'Hello from the SDK'), options));
  }
  console.log(JSON.stringify(out));
} catch (error) {
  console.log(JSON.stringify({ error: String(error && error.stack ? error.stack : error) }));
}
