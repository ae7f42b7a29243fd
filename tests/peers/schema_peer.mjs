// JSON Schema peer: compiles each schema with ajv (draft-07 and 2020-12, strict mode, every
// error collected) and checks each argument object against its schema.
// Input file: {"schemas": [schema...], "cases": [{"schema": index, "arguments": value}...]}.
// Output: {"drafts": {"draft-07": {"schemas": [{"ok", "error"}], "cases": [{"valid", "errors"}]}, "2020-12": ...}}.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const Ajv07 = require('ajv').default;
const Ajv2020 = require('ajv/dist/2020').default;

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));

function run(Ajv) {
  const ajv = new Ajv({ allErrors: true, strict: true, allowUnionTypes: true, logger: false });
  const compiled = input.schemas.map((schema) => {
    try {
      return { validate: ajv.compile(schema), ok: true, error: '' };
    } catch (e) {
      return { validate: null, ok: false, error: String(e.message) };
    }
  });
  const cases = input.cases.map(({ schema, arguments: args }) => {
    const { validate } = compiled[schema];
    if (!validate) return { valid: true, errors: [] };
    const valid = validate(args);
    const errors = (validate.errors || []).map((e) => `${e.instancePath} ${e.message}`);
    return { valid, errors };
  });
  return { schemas: compiled.map(({ ok, error }) => ({ ok, error })), cases };
}

process.stdout.write(JSON.stringify({ drafts: { 'draft-07': run(Ajv07), '2020-12': run(Ajv2020) } }));
