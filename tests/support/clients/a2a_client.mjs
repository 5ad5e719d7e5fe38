// The A2A SDK's own client against the program's A2A agent server: it reads the Agent Card,
// sends a message, streams one, sends the first message again and prints what it got as one
// JSON line, each task in its wire form. With "fail" it sends one message and prints the task.
// With "tasks" it sends one message without a stated name, then reads the task back and asks
// to cancel it by its id alone, as the SDK does, and asks for a task that does not exist; each
// refusal is printed as the SDK's error class.
import { AgentCard, CancelTaskRequest, GetTaskRequest, SendMessageRequest, StreamResponse } from '@a2a-js/sdk';
import { Task } from '@a2a-js/sdk';
import { ClientFactory } from '@a2a-js/sdk/client';
import { TaskNotCancelableError, TaskNotFoundError } from '@a2a-js/sdk/errors';

const [base, token, mode] = process.argv.slice(2);
const options = { serviceParameters: { Authorization: `Bearer ${token}` } };
// The SDK's getTask carries no metadata, so a caller that reads its tasks back states no name.
const request = (messageId, text, metadata = { agentName: 'sdk-bot' }) =>
  SendMessageRequest.fromJSON({ message: { messageId, role: 'ROLE_USER', parts: [{ text }], metadata } });

try {
  const client = await new ClientFactory().createFromUrl(base);
  const out = { card: AgentCard.toJSON(await client.getAgentCard()) };
  const refusal = async (call) => {
    try {
      return { answered: Task.toJSON(await call()) };
    } catch (error) {
      if (error instanceof TaskNotCancelableError) return { error: 'TaskNotCancelableError', message: error.message };
      if (error instanceof TaskNotFoundError) return { error: 'TaskNotFoundError', message: error.message };
      return { error: String(error && error.stack ? error.stack : error) };
    }
  };
  if (mode === 'fail') {
    out.failed = Task.toJSON(await client.sendMessage(request('sdk-fail-1', 'This one fails'), options));
  } else if (mode === 'tasks') {
    const sent = await client.sendMessage(request('sdk-tasks-1', 'Keep this task', {}), options);
    out.sent = Task.toJSON(sent);
    out.got = await refusal(() => client.getTask(GetTaskRequest.fromJSON({ id: sent.id }), options));
    out.cancel = await refusal(() => client.cancelTask(CancelTaskRequest.fromJSON({ id: sent.id }), options));
    out.unknown = await refusal(() => client.getTask(GetTaskRequest.fromJSON({ id: 'task-0000000000000000' }), options));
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
