// Validates release evidence against the formats' JSON schemas: the SBOM
// with the CycloneDX project's own library and schemas (strict: no
// property the schema does not define), the provenance and its envelope
// with provenance-v1.schema.json. Each document that fails is named, with
// the schema's complaints; the exit status is the number of failures.
//
// usage: node validate.js [--sbom FILE]... [--provenance FILE]...
'use strict';
const fs = require('fs');
const path = require('path');
const Ajv = require('ajv');
const addFormats = require('ajv-formats');
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');

async function main(argv) {
  const ajv = new Ajv({ allErrors: true });
  addFormats(ajv);
  const provenance = ajv.compile(JSON.parse(
    fs.readFileSync(path.join(__dirname, 'provenance-v1.schema.json'), 'utf8')));
  const sbom = new Validation.JsonStrictValidator(Spec.Version.v1dot6);
  let failures = 0;
  for (let i = 2; i < argv.length; i += 2) {
    const [kind, file] = [argv[i], argv[i + 1]];
    const text = fs.readFileSync(file, 'utf8');
    let problems = null;
    if (kind === '--sbom') {
      problems = await sbom.validate(text);
    } else if (kind === '--provenance') {
      problems = provenance(JSON.parse(text)) ? null : provenance.errors;
    } else {
      throw new Error('usage: node validate.js [--sbom FILE]... [--provenance FILE]...');
    }
    if (problems) {
      failures += 1;
      console.log(`INVALID ${file}: ${JSON.stringify(problems, null, 1)}`);
    } else {
      console.log(`valid ${file}`);
    }
  }
  return failures;
}

main(process.argv).then((failures) => process.exit(failures), (error) => {
  console.log(String(error));
  process.exit(100);
});
