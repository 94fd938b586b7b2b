# The real OpenID provider and the browser driver of tests/real/oidc: Debian's Node.js and
# Chromium, and the node modules pinned by its package-lock.json (installed again only when the
# lock file changes).
REAL_GROUPS += browser
REAL_SETUP += real-oidc-modules

OIDC_TEST_DIR := tests/real/oidc

.PHONY: real-oidc-modules

real-oidc-modules: $(OIDC_TEST_DIR)/node_modules/.package-lock.json

$(OIDC_TEST_DIR)/node_modules/.package-lock.json: $(OIDC_TEST_DIR)/package-lock.json \
    $(OIDC_TEST_DIR)/package.json | real-deps
	cd $(OIDC_TEST_DIR) && npm ci --ignore-scripts --no-audit --no-fund
	touch $@
