// Serves a GraphQL schema with graphql-yoga on a loopback port of its own, asks it the
// standard introspection query over HTTP and prints the response body. The schema has the
// recursive boolean filters (_and, _or, _not) of generated GraphQL APIs.
import { createServer } from 'node:http';
import { getIntrospectionQuery } from 'graphql';
import { createSchema, createYoga } from 'graphql-yoga';
import { typeDefs } from './graphql_yoga_schema.mjs';

const yoga = createYoga({ schema: createSchema({ typeDefs }), logging: false });
const server = createServer(yoga);
server.listen(0, '127.0.0.1', async () => {
  try {
    const { port } = server.address();
    const response = await fetch(`http://127.0.0.1:${port}/graphql`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ query: getIntrospectionQuery() }),
    });
    if (!response.ok) throw new Error(`introspection answered ${response.status}`);
    process.stdout.write(await response.text());
  } catch (error) {
    process.stderr.write(`${error}\n`);
    process.exitCode = 1;
  } finally {
    server.close();
  }
});
