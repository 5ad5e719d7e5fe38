// The schema the GraphQL tests serve: the recursive boolean filters (_and, _or, _not) of
// generated GraphQL APIs, an enum, a custom scalar, queries and mutations.
export const typeDefs = /* GraphQL */ `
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
