// Serves the GraphQL tests' schema with graphql-yoga and small resolvers on a loopback port
// of its own, printed as "QV_LISTENING {port}". user_by_pk with id 0 answers an `errors` list.
import { createServer } from 'node:http';
import { GraphQLError } from 'graphql';
import { createSchema, createYoga } from 'graphql-yoga';
import { typeDefs } from './graphql_yoga_schema.mjs';

const users = [{ id: 1, name: 'Ada', created_at: null }, { id: 2, name: 'Lin', created_at: null }];
const posts = [];
const resolvers = {
  Query: {
    users: (_, { limit }) => users.slice(0, limit ?? 10),
    user_by_pk: (_, { id }) => {
      if (id === 0) throw new GraphQLError('no user 0');
      return users.find((u) => u.id === id) ?? null;
    },
    user_count: () => users.length,
  },
  User: { posts: (u) => posts.filter((p) => p.author_id === u.id) },
  Post: { author: (p) => users.find((u) => u.id === p.author_id) },
  Mutation: {
    insert_post: (_, { title, author_id }) => {
      const post = { id: posts.length + 1, title, author_id };
      posts.push(post);
      return post;
    },
    delete_users: () => 0,
  },
};
const yoga = createYoga({ schema: createSchema({ typeDefs, resolvers }), logging: false, maskedErrors: false });
const server = createServer(yoga);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`QV_LISTENING ${server.address().port}\n`);
});
