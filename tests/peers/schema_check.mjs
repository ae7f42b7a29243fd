// Checks argument objects against tool input schemas with Ajv, the reference JSON Schema
// validator. Reads a file holding [{"schema": ..., "arguments": ...}, ...] and prints one JSON
// array: for each case true (valid), false (invalid), or the text of a schema compile error.
import { readFileSync } from "node:fs";
import Ajv from "ajv";

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ajv = new Ajv({ allErrors: true, strict: false });
const verdicts = cases.map(({ schema, arguments: args }) => {
  try {
    return ajv.compile(schema)(args);
  } catch (error) {
    return String(error.message);
  }
});
process.stdout.write(JSON.stringify(verdicts));
