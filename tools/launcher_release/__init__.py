"""The release tools: the evidence a build writes, and the verifier that
rebuilds a release and checks it. One module per concern:

  errors        Kind, Refusal (exit 2), Finding (exit 1)
  display       untrusted text escaped for a terminal; the verdict line
  documents     bounded reads, strict JSON, hashes
  formats       the names and forms the writer and the readers share
  claims        the provenance statement and the SBOM, read into typed values
  evidence      writing the statement, the SBOM and SHA256SUMS (release-evidence)
  signing       the signing side: the identity, checked; Authenticode and its
                timestamp (sign); the evidence's signer
  pkcs11        RFC 7512 key URIs; a token's module asked whether the key is
                there and the PIN opens it
  after_build   launchers signed elsewhere taken back (sign-after-build)
  dsse          DSSE envelopes: PAE, writing, strict reading, checking
  pe            PE32+ images: headers, sections, the certificate table's
                place, the Authenticode digest, the image before signing
  der           the strict DER gate every signature's byte passes first
  authenticode  the certificate table and every signature in it (asn1crypto's
                structures, behind the gate)
  openssl       a signature checked in process (python3-cryptography); signatures
                made and chains checked by openssl, answered by exit status
  processes     every program started with a fixed environment
  workspace     the private folder, held by identity
  source        the root of trust the user names; the commit, by git under
                the verifier's rules, listed within bounds and written out
  sandbox       the rebuild confined by bubblewrap
  rebuild       the launcher built again in the private folder
  verdict       the trust rules: facts in, findings out, no I/O
  verify        the steps of a verification, and verify-release's main
"""
