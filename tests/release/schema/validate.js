// Validates release evidence against the formats' JSON schemas: the SBOM
// with the CycloneDX project's own library and schemas (strict: no
// property the schema does not define), and again with cdxgen's validator
// (cdx-validate, as its users run it: its schema check and its deep checks
// of package URLs, references, metadata and properties must pass; its
// compliance scorecards are printed, not judged), the provenance and its
// envelope with provenance-v1.schema.json. Every package URL in either is read and
// written again by packageurl-js, and must come out as it went in: in its
// canonical form. Each document that fails is named, with the complaints;
// the exit status is the number of failures.
//
// usage: node validate.js [--sbom FILE]... [--provenance FILE]...
'use strict';
const fs = require('fs');
const path = require('path');
const Ajv = require('ajv');
const addFormats = require('ajv-formats');
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');
const { PackageURL } = require('packageurl-js');
const { spawnSync } = require('child_process');
const os = require('os');

// cdxgen needs Node.js 20 or later; Debian 12's own is 18, on which its
// code does not even load. There the third reader is left out and says
// so, and the other two still read every document.
const CDXGEN_NODE = 20;
const cdxgenRuns = Number(process.versions.node.split('.')[0]) >= CDXGEN_NODE;

// cdxgen's command-line validator on one SBOM: null when its schema and
// deep checks pass, else what it said. It reads the file itself, as a
// consumer's run does, and reports in JSON.
function cdxgenProblems(file) {
  if (!cdxgenRuns) {
    console.log(`cdx-validate ${file}: not run, it needs Node.js ${CDXGEN_NODE} or later ` +
                `and this is ${process.versions.node}`);
    return null;
  }
  const modules = process.env.NODE_PATH || path.join(__dirname, 'node_modules');
  const tool = path.join(modules, '@cyclonedx', 'cdxgen', 'bin', 'validate.js');
  const report = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'cdx-validate-')), 'r.json');
  const ran = spawnSync(process.execPath, [tool, '-i', file, '--report', 'json', '-o', report,
    '--no-include-manual', '--fail-severity', 'critical'], { encoding: 'utf8' });
  let result;
  try {
    result = JSON.parse(fs.readFileSync(report, 'utf8'));
  } catch (error) {
    return [`cdx-validate wrote no report (exit ${ran.status}): ${ran.stdout}${ran.stderr}`];
  } finally {
    fs.rmSync(path.dirname(report), { recursive: true, force: true });
  }
  const failing = (result.findings || []).filter((f) => f.status === 'fail')
    .map((f) => `${f.ruleId} (${f.severity}): ${f.message}`);
  console.log(`cdx-validate ${file}: schema ${result.schemaValid ? 'valid' : 'INVALID'}, ` +
              `deep checks ${result.deepValid ? 'pass' : 'FAIL'}; compliance findings: ` +
              (failing.join('; ') || 'none'));
  return result.schemaValid && result.deepValid ? null
    : [`cdx-validate: schema ${result.schemaValid}, deep checks ${result.deepValid}`];
}

// Where packageurl-js 2.0.1 writes a package URL otherwise than the purl
// specification's canonical form ("Character encoding": only letters,
// digits, ".-_~" and ":" unencoded, a separator only as one), the
// specification wins: each departure is undone in what it writes, by name,
// before the comparison. Nothing else may differ.
const encodeRest = (text) => text.replace(/[!'()*]/g,
  (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const DEPARTURES = [
  // encodeURIComponent leaves "!'()*" as they are in the name, namespace
  // and version.
  ['!\'()* unencoded', (purl) => purl.replace(/^[^?#]*/, encodeRest)],
  // It writes a version's "%2B" back as "+".
  ['a "+" in the version', (purl) => purl.replace(/@[^?#]*/, (v) => v.replace(/\+/g, '%2B'))],
  // Qualifier values are form-encoded: ":" and "~" encoded, "*" not.
  ['form-encoded qualifiers', (purl) => purl.replace(/\?[^#]*/, (q) =>
    q.replace(/%3A/g, ':').replace(/%7E/g, '~').replace(/\*/g, '%2A'))],
];

function purlProblem(text) {
  let written;
  try {
    written = PackageURL.fromString(text).toString();
  } catch (error) {
    return `${text}: packageurl-js refuses it: ${error.message}`;
  }
  for (const [, undo] of DEPARTURES) written = undo(written);
  return written === text ? null : `${text}: packageurl-js writes it as ${written}`;
}

// Every package URL of a document: each "purl", and each "uri" that is one.
function purls(value, found = []) {
  if (Array.isArray(value)) {
    value.forEach((item) => purls(item, found));
  } else if (value && typeof value === 'object') {
    for (const [key, item] of Object.entries(value)) {
      if (key === 'purl' || (key === 'uri' && String(item).startsWith('pkg:'))) {
        found.push(String(item));
      } else {
        purls(item, found);
      }
    }
  }
  return found;
}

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
      const cdxgen = JSON.parse(text).payload ? null : cdxgenProblems(file);
      if (cdxgen) problems = (problems ? [problems] : []).concat(cdxgen);
    } else if (kind === '--provenance') {
      problems = provenance(JSON.parse(text)) ? null : provenance.errors;
    } else {
      throw new Error('usage: node validate.js [--sbom FILE]... [--provenance FILE]...');
    }
    const document = JSON.parse(text);
    const purlProblems = purls(document.payload ? {} : document).map(purlProblem)
      .filter((problem) => problem);
    if (purlProblems.length) {
      problems = (problems ? [problems] : []).concat(purlProblems);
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
