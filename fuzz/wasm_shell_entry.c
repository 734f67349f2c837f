// The WebAssembly shell's lexer and word expansion, compiled natively for wasm_shell_fuzz.cpp.
// Only text is handled: a word holding `$(` would run the shell's built-ins (rm among them), so
// such words are lexed but not expanded.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The shell's messages go nowhere: the fuzzer's own output stays readable.
static FILE* fuzz_sink(void) {
  static FILE* sink;
  if (!sink) sink = fopen("/dev/null", "w");
  return sink;
}
#undef stderr
#define stderr fuzz_sink()
#define main wasm_shell_main
#include "../tools/wasm-shell/shell.c"
#undef main

int wasm_shell_fuzz_one(const char* text) {
  Tokens toks = {0};
  int words = 0;
  if (lex(text, &toks) == 0) {
    if (toks.n < 1 || toks.v[toks.n - 1].type != T_END) abort();
    for (int i = 0; i < toks.n; i++) {
      Token* t = &toks.v[i];
      if (!t->text) continue;
      if (t->type != T_WORD && t->type != T_REDIR) abort();
      if (!*t->text) abort();  // the lexer never makes an empty word
      if (!strstr(t->text, "$(")) {
        int glob = 0;
        free(expand_word(t->text, &glob));
        words++;
      }
    }
  }
  for (int i = 0; i < toks.n; i++) free(toks.v[i].text);
  free(toks.v);
  return words;
}
