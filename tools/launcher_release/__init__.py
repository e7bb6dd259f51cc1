"""The release tools: the signing of a build's launchers, the evidence a
build writes, and the verifier that rebuilds a release and checks it.
One module per concern; ARCHITECTURE.md's table of the release tools
says each one's concern and its tests, and the docs_links test holds
that table to the modules here.
"""
