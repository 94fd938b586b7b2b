# libFuzzer targets (fuzz/). `make test` runs each for FUZZ_SMOKE_SECONDS; `make fuzz` runs each
# for FUZZ_SECONDS. New inputs go to build/fuzz/corpus/<target>, findings to
# build/fuzz/findings/; the seeds in fuzz/corpus/ are only read. Keep a finding as a seed (or a
# unit test) once it is fixed.
FUZZ_BUILD := build/fuzz
FUZZ_TARGETS := settings_file parse_int32 flags query_parser oidc_url json_writer id_token gates server
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_SECONDS ?= 600
# The server target sends requests over loopback, each up to this many bytes.
FUZZ_MAX_LEN ?= 4096

TEST_STAGES += fuzz-smoke

.PHONY: fuzz fuzz-build fuzz-smoke

fuzz-build:
	./scripts/install-deps.sh build fuzz
	cmake -C fuzz/fuzz-cache.cmake -S . -B $(FUZZ_BUILD) >/dev/null
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

# Runs every target for $(1) seconds; stops at the first finding.
define run_fuzzers
	@mkdir -p $(FUZZ_BUILD)/findings
	@set -e; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$target; \
	  echo "fuzz $$target: $(1) s"; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$target -max_total_time=$(1) -max_len=$(FUZZ_MAX_LEN) \
	    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/findings/$$target- \
	    $(FUZZ_BUILD)/corpus/$$target fuzz/corpus/$$target \
	    > $(FUZZ_BUILD)/$$target.log 2>&1 \
	    || { tail -n 60 $(FUZZ_BUILD)/$$target.log; exit 1; }; \
	  grep -E '^stat::(number_of_executed_units|new_units_added)' $(FUZZ_BUILD)/$$target.log \
	    | tr '\n' ' '; echo; \
	done
endef

fuzz-smoke: fuzz-build
	$(call run_fuzzers,$(FUZZ_SMOKE_SECONDS))

fuzz: fuzz-build
	$(call run_fuzzers,$(FUZZ_SECONDS))
