// Checks GraphQL request bodies against the tests' schema with the reference implementation:
// one JSON body per line on stdin, one line per body on stdout, {"ok":true} or {"errors":[...]}.
import { createInterface } from 'node:readline';
import { buildSchema, parse, validate, getOperationAST } from 'graphql';
import { getVariableValues } from 'graphql/execution/values.js';
import { typeDefs } from './graphql_yoga_schema.mjs';

const schema = buildSchema(typeDefs);
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const errors = [];
  try {
    const body = JSON.parse(line);
    const document = parse(body.query);
    errors.push(...validate(schema, document).map((e) => e.message));
    const operation = getOperationAST(document, body.operationName);
    if (!operation) errors.push('no operation of that name');
    else {
      const coerced = getVariableValues(schema, operation.variableDefinitions ?? [], body.variables ?? {});
      if (coerced.errors) errors.push(...coerced.errors.map((e) => e.message));
    }
  } catch (error) {
    errors.push(String(error));
  }
  process.stdout.write(JSON.stringify(errors.length ? { errors } : { ok: true }) + '\n');
}
