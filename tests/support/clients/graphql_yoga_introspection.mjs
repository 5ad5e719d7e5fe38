// Serves a GraphQL schema with graphql-yoga on a loopback port of its own, asks it the
// standard introspection query over HTTP and prints the response body. The schema has the
// recursive boolean filters (_and, _or, _not) of generated GraphQL APIs.
import { createServer } from 'node:http';
import { getIntrospectionQuery } from 'graphql';
import { createSchema, createYoga } from 'graphql-yoga';

const typeDefs = /* GraphQL */ `
  scalar timestamptz
  enum order_by { asc desc }
  input String_comparison_exp { _eq: String _neq: String _in: [String!] _like: String _is_null: Boolean }
  input Int_comparison_exp { _eq: Int _gt: Int _lt: Int _in: [Int!] }
  input timestamptz_comparison_exp { _eq: timestamptz _gt: timestamptz _lt: timestamptz }
  input user_bool_exp {
    _and: [user_bool_exp!] _or: [user_bool_exp!] _not: user_bool_exp
    id: Int_comparison_exp name: String_comparison_exp created_at: timestamptz_comparison_exp
    posts: post_bool_exp
  }
  input post_bool_exp {
    _and: [post_bool_exp!] _or: [post_bool_exp!] _not: post_bool_exp
    id: Int_comparison_exp title: String_comparison_exp author: user_bool_exp
  }
  input user_order_by { name: order_by created_at: order_by }
  """A person who writes posts."""
  type User { id: Int! name: String! created_at: timestamptz posts(where: post_bool_exp): [Post!]! }
  type Post { id: Int! title: String! author: User! }
  type Query {
    """Fetch users matching a filter."""
    users(where: user_bool_exp, order_by: [user_order_by!], limit: Int = 10): [User!]!
    user_by_pk(id: Int!): User
    user_count: Int!
    sort_default: order_by
  }
  type Mutation {
    delete_users(where: user_bool_exp!): Int!
    insert_post(title: String!, author_id: Int!): Post
  }
`;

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
