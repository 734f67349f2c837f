// A small POSIX-like shell for WASI preview 1, the shell module of the WebAssembly back ends.
// WASI has no processes, so every command is a built-in of this program; pipes between built-ins
// pass their text through memory. It reads command lines from stdin (one at a time, so a line
// such as `sleep infinity` keeps it alive) or takes `-c CMD` / `-lc CMD`.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Runs shell command text by cutting it up in stages. lex turns the text into tokens, run_script
// splits them at `;`, newline, `&`, `&&` and `||`, run_pipeline splits each piece at `|`, and
// run_cmd expands the words, opens the redirections and calls a built-in through run_argv. A
// `$(...)` met during expansion goes back into run_script with a memory stream as its output, so
// these stages are recursive. All of them share last_status, the process environment, which holds
// the shell variables, and the current directory. Pipeline stages run one after another, each
// finishing before the next starts.
extern char** environ;

// Exit status of the latest pipeline or substitution. `$?`, the `&&` and `||` decisions, a bare
// `exit` and the program's own result all read it, so run_script stores it before it looks at the
// next piece.
static int last_status = 0;

// ---------------------------------------------------------------------------------------------
// Growing strings and lists (nothing is freed before the line is done: lines are short).

typedef struct {
  char* s;
  size_t n, cap;
} Str;

// A zeroed Str is a valid empty string, and after an append s ends in a zero byte. p must not
// point into b->s, because realloc may move that buffer before the copy.
static void str_addn(Str* b, const char* p, size_t n) {
  // The extra 1 is room for the terminator. Appending 5 bytes to an empty Str gives a capacity of
  // (0 + 5 + 1) * 2 + 16 = 28, so 10 more bytes then fit without another realloc.
  if (b->n + n + 1 > b->cap) {
    b->cap = (b->n + n + 1) * 2 + 16;
    b->s = realloc(b->s, b->cap);
  }
  memcpy(b->s + b->n, p, n);
  b->n += n;
  b->s[b->n] = 0;
}
static void str_addc(Str* b, char c) { str_addn(b, &c, 1); }
static void str_adds(Str* b, const char* p) { str_addn(b, p, strlen(p)); }
// Hands out the buffer itself, not a copy, so the caller owns it from here on. A Str that was
// never appended to yields an empty string instead of NULL.
static char* str_take(Str* b) {
  if (!b->s) str_addn(b, "", 0);
  return b->s;
}

typedef struct {
  char** v;
  int n, cap;
} List;

// Stores the pointer without copying the string, so s has to outlive the list.
static void list_add(List* l, char* s) {
  // Asks for two slots, one for the new entry and one for the NULL after it, so that v can serve
  // directly as an argv. The capacity goes 8, then 24, the second step coming when the eighth
  // entry is added.
  if (l->n + 2 > l->cap) {
    l->cap = l->cap * 2 + 8;
    l->v = realloc(l->v, sizeof(char*) * l->cap);
  }
  l->v[l->n++] = s;
  l->v[l->n] = NULL;
}

// ---------------------------------------------------------------------------------------------
// Tokens. A word keeps its raw text (quotes and `$` intact) until it is expanded, just before its
// command runs, so `false; echo $?` sees the status of the command before it.

enum { T_WORD, T_SEMI, T_AND, T_OR, T_PIPE, T_BG, T_REDIR, T_END };
// R_DUP stands for forms such as `2>&1`, which name another descriptor and so have no target word.
enum { R_IN, R_OUT, R_APPEND, R_DUP };

typedef struct {
  int type;
  char* text;  // T_WORD: raw word; T_REDIR: target word (R_DUP: none)
  // fd is the descriptor being redirected, with -2 meaning stdout and stderr together; dupfd is
  // the source descriptor of an R_DUP.
  int fd, mode, dupfd;
} Token;

typedef struct {
  Token* v;
  int n, cap;
} Tokens;

// Growing may move the array, so pointers into v, like those a Cmd holds, may be taken only once
// lexing is complete.
static void tok_add(Tokens* t, Token k) {
  if (t->n + 1 > t->cap) {
    t->cap = t->cap * 2 + 16;
    t->v = realloc(t->v, sizeof(Token) * t->cap);
  }
  t->v[t->n++] = k;
}

// An unquoted one of these ends a word even with no blank before it, so `a;b` gives three tokens.
static int is_op_char(char c) { return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '\n'; }
static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The end of a `$(...)` starting at p (just past the "$("), quotes and nesting respected.
static const char* skip_subst(const char* p) {
  // Starts at 1 for the parenthesis the caller has already passed. In `echo $(pwd)) x` the count
  // goes 2, 1, 0 and the result points at the blank before x.
  int depth = 1;
  while (*p) {
    if (*p == '\\' && p[1]) {
      p += 2;
    } else if (*p == '\'') {
      const char* q = strchr(p + 1, '\'');
      p = q ? q + 1 : p + strlen(p);
    } else if (*p == '"') {
      p++;
      while (*p && *p != '"') p += (*p == '\\' && p[1]) ? 2 : 1;
      if (*p) p++;
    } else if (*p == '(') {
      depth++, p++;
    } else if (*p == ')') {
      if (--depth == 0) return p + 1;
      p++;
    } else {
      p++;
    }
  }
  // Without a closing parenthesis the result is the end of the text; expand_subst looks at the
  // last character to tell the two cases apart.
  return p;
}

// Splits a script into tokens; returns -1 (with a message) on an unterminated quote.
static int lex(const char* p, Tokens* out) {
  while (*p) {
    if (is_blank(*p)) {
      p++;
      continue;
    }
    // A `#` starts a comment just where a token could start. Inside a word, as in `a#b`, the word
    // loop below takes it as an ordinary character.
    if (*p == '#') {
      while (*p && *p != '\n') p++;
      continue;
    }
    Token t = {0};
    if (*p == '\n' || *p == ';') {
      t.type = T_SEMI, p++;
    } else if (p[0] == '&' && p[1] == '&') {
      // Has to be matched before the single `&` further down, or `a && b` would become two T_BG
      // tokens. The same holds for `||` and T_PIPE.
      t.type = T_AND, p += 2;
    } else if (p[0] == '|' && p[1] == '|') {
      t.type = T_OR, p += 2;
    } else if (*p == '|') {
      t.type = T_PIPE, p++;
    } else if (*p == '&' && p[1] != '>') {
      // run_script treats this token as a separator and runs the command to its end before going
      // on. A `&` followed by `>` is left for the redirection branch.
      t.type = T_BG, p++;
    } else {
      // A redirection, with an optional fd number before it.
      const char* q = p;
      int fd = -1;
      // Digits count as a descriptor just when `<` or `>` follows them directly: `2>x` redirects
      // descriptor 2, while in `echo 2 >x` the 2 is an argument.
      if (*q >= '0' && *q <= '9') {
        const char* d = q;
        while (*d >= '0' && *d <= '9') d++;
        if (*d == '<' || *d == '>') fd = atoi(q), q = d;
      }
      if (*q == '<' || *q == '>' || (*q == '&' && q[1] == '>')) {
        t.type = T_REDIR;
        int both = 0;
        if (*q == '&') both = 1, q++;
        if (*q == '<') {
          t.mode = R_IN, t.fd = fd < 0 ? 0 : fd, q++;
        } else if (q[1] == '>') {
          t.mode = R_APPEND, t.fd = fd < 0 ? 1 : fd, q += 2;
        } else {
          t.mode = R_OUT, t.fd = fd < 0 ? 1 : fd, q++;
        }
        if (both) t.fd = -2;  // &> : stdout and stderr
        // At this point q is behind the `>`. For `2>&1` fd is 2 and dupfd becomes 1; for `>&2` fd
        // has defaulted to 1 and dupfd becomes 2. The token is complete, so the word scan is
        // skipped.
        if (*q == '&' && t.mode != R_IN && q[1] >= '0' && q[1] <= '9') {
          t.mode = R_DUP, t.dupfd = q[1] - '0', q += 2;
          tok_add(out, t);
          p = q;
          continue;
        }
        p = q;
        while (is_blank(*p)) p++;
        // The target word follows (lexed below into t.text).
      }
      if (t.type != T_REDIR) t.type = T_WORD;
      const char* start = p;
      // Quoted parts and `$(...)` are stepped over as units, so blanks and operators inside them
      // do not end the word: `a"b; c"d` is one token. The quotes stay in the text for expand_word
      // to remove.
      while (*p && !is_blank(*p) && !is_op_char(*p)) {
        if (*p == '\\' && p[1]) {
          p += 2;
        } else if (*p == '\'') {
          const char* e = strchr(p + 1, '\'');
          if (!e) return fprintf(stderr, "sh: unterminated quoted string\n"), -1;
          p = e + 1;
        } else if (*p == '"') {
          p++;
          while (*p && *p != '"') p += (*p == '\\' && p[1]) ? 2 : 1;
          if (!*p) return fprintf(stderr, "sh: unterminated quoted string\n"), -1;
          p++;
        } else if (p[0] == '$' && p[1] == '(') {
          p = skip_subst(p + 2);
        } else {
          p++;
        }
      }
      // Nothing was scanned, as in `echo > ;`, where an operator stands in place of the file name.
      if (p == start) {
        if (t.type == T_REDIR) return fprintf(stderr, "sh: syntax error: redirection without a target\n"), -1;
        fprintf(stderr, "sh: syntax error near '%c'\n", *p);
        return -1;
      }
      t.text = strndup(start, p - start);
    }
    tok_add(out, t);
  }
  // The end token is a sentinel: run_script scans forward to it without checking the length of the
  // array.
  Token end = {T_END};
  tok_add(out, end);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Expansion: quotes, variables, `$(...)`, `~`, and file-name patterns.

static int run_script(const char* text, FILE* in, FILE* out, FILE* err);

// Reads one reference that follows a `$`, appends its value to b and moves *pp behind it. An unset
// variable without a default adds nothing.
static void expand_var(const char** pp, Str* b) {
  const char* p = *pp;  // just past '$'
  char name[256];
  size_t n = 0;
  const char* def = NULL;
  size_t deflen = 0;
  int colon_default = 0;
  if (*p == '?') {
    char num[16];
    snprintf(num, sizeof num, "%d", last_status);
    str_adds(b, num);
    *pp = p + 1;
    return;
  }
  if (*p == '$') {
    str_adds(b, "1");  // no process ids here
    *pp = p + 1;
    return;
  }
  if (*p == '{') {
    // In `${X:-hi}` the name stops at the colon, colon_default is set, and def points at `hi` with
    // deflen 2. The default is raw text up to the first `}` and is copied as it stands.
    p++;
    while (*p && *p != '}' && *p != ':' && *p != '-' && n < sizeof name - 1) name[n++] = *p++;
    if (*p == ':' && p[1] == '-') colon_default = 1, p++;
    if (*p == '-') {
      def = ++p;
      while (*p && *p != '}') p++;
      deflen = p - def;
    }
    if (*p == '}') p++;
  } else if (*p >= '0' && *p <= '9') {
    // One digit is consumed and adds nothing, so `$12` leaves a literal 2.
    p++;  // positional parameters are empty
  } else {
    while ((*p == '_' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (n && *p >= '0' && *p <= '9')) &&
           n < sizeof name - 1)
      name[n++] = *p++;
    // No name follows, so the `$` itself is kept and scanning goes on right behind it; `a $ b`
    // keeps its dollar sign.
    if (!n) {
      str_addc(b, '$');
      *pp = p;
      return;
    }
  }
  name[n] = 0;
  const char* v = n ? getenv(name) : NULL;
  // The colon form also replaces a value that is set but empty. With X set to the empty string,
  // `${X-d}` gives nothing and `${X:-d}` gives d.
  if (def && (!v || (colon_default && !*v))) {
    str_addn(b, def, deflen);
  } else if (v) {
    str_adds(b, v);
  }
  *pp = p;
}

static void expand_subst(const char** pp, Str* b) {
  const char* start = *pp;  // just past "$("
  const char* end = skip_subst(start);
  // Cuts off the closing parenthesis, so `$(pwd)` runs the three characters `pwd`. If the text
  // ended before one was found, all of the rest is run.
  char* inner = strndup(start, (end > start && end[-1] == ')') ? (size_t)(end - start - 1) : (size_t)(end - start));
  char* buf = NULL;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  int saved = last_status;
  // Storing the result here makes a `$?` later in the same command line see the status of the
  // substitution.
  last_status = run_script(inner, stdin, mem, stderr);
  (void)saved;
  // buf and len are dependable only after a flush or close of the memory stream, so this must come
  // before they are read.
  fclose(mem);
  while (len && buf[len - 1] == '\n') len--;
  // Trailing newlines have been trimmed from len, while inner ones stay: `a\n\nb\n\n` becomes
  // `a\n\nb`.
  str_addn(b, buf, len);
  free(buf);
  free(inner);
  *pp = end;
}

// A `$(...)` or `$NAME` at *pp, expanded into b; 0 when *pp holds no '$'.
static int expand_dollar(const char** pp, Str* b) {
  const char* p = *pp;
  if (p[0] != '$') return 0;
  if (p[1] == '(') {
    *pp = p + 2;
    expand_subst(pp, b);
  } else {
    *pp = p + 1;
    expand_var(pp, b);
  }
  return 1;
}

// Expands one raw word; *glob tells whether it held an unquoted pattern character.
static char* expand_word(const char* p, int* glob) {
  // The result is one word whatever it contains: blanks in a variable's value do not split it, and
  // a word that expands to nothing is still passed on as an empty argument.
  Str b = {0};
  *glob = 0;
  // The tilde counts at the very start of the word and alone or before a slash, so `~/x` is
  // expanded while `~name` and `a~` are left as they are.
  if (p[0] == '~' && (p[1] == '/' || !p[1])) {
    const char* home = getenv("HOME");
    str_adds(&b, home ? home : "/");
    p++;
  }
  while (*p) {
    if (*p == '\\' && p[1]) {
      str_addc(&b, p[1]);
      p += 2;
    } else if (*p == '\'') {
      // The lexer closed every quote, but a `${...}` can swallow the closing one: the rest is then
      // literal text.
      const char* e = strchr(p + 1, '\'');
      if (!e) e = p + strlen(p);
      str_addn(&b, p + 1, e - p - 1);
      p = *e ? e + 1 : e;
    } else if (*p == '"') {
      p++;
      while (*p && *p != '"') {
        // Within double quotes a backslash is removed before a double quote, a backslash, `$` or a
        // backquote. Before other characters, such as the n in `"a\nb"`, it stays, so printf can
        // still interpret it.
        if (*p == '\\' && strchr("\"\\$`", p[1])) {
          str_addc(&b, p[1]);
          p += 2;
        } else if (!expand_dollar(&p, &b)) {
          str_addc(&b, *p++);
        }
      }
      if (*p) p++;
    } else if (expand_dollar(&p, &b)) {
    } else {
      // Just characters written unquoted in the word itself set the flag. A `*` that comes out of
      // a variable or stands in quotes is appended on other paths and leaves it alone.
      if (*p == '*' || *p == '?' || *p == '[') *glob = 1;
      str_addc(&b, *p++);
    }
  }
  return str_take(&b);
}

// qsort passes pointers to the array elements, hence the extra level of indirection. The order is
// by byte value, so capitals come before small letters.
static int cmp_str(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

// Adds the names matching a pattern in its last path component; the pattern itself when none.
static void glob_into(List* out, const char* pattern) {
  const char* slash = strrchr(pattern, '/');
  char* dir = slash ? strndup(pattern, slash - pattern + 1) : strdup("");
  const char* base = slash ? slash + 1 : pattern;
  // Without a directory part the current directory is read, but dir stays empty, so matches get no
  // `./` in front.
  DIR* d = opendir(*dir ? dir : ".");
  List found = {0};
  if (d) {
    struct dirent* e;
    while ((e = readdir(d))) {
      // Hidden names, and with them `.` and `..`, are matched just when the pattern itself starts
      // with a dot.
      if (e->d_name[0] == '.' && base[0] != '.') continue;
      if (fnmatch(base, e->d_name, 0) == 0) {
        Str s = {0};
        str_adds(&s, dir);
        str_adds(&s, e->d_name);
        list_add(&found, str_take(&s));
      }
    }
    closedir(d);
  }
  if (!found.n) {
    list_add(out, strdup(pattern));
  } else {
    // readdir promises no order, so the matches are sorted to give a stable argument list.
    qsort(found.v, found.n, sizeof(char*), cmp_str);
    for (int i = 0; i < found.n; i++) list_add(out, found.v[i]);
  }
  free(dir);
}

// ---------------------------------------------------------------------------------------------
// Built-ins. Each gets its arguments and the three streams of its place in the command line.

typedef int (*Builtin)(int argc, char** argv, FILE* in, FILE* out, FILE* err);

// Reads errno, so it describes the latest failed call. The constant result of 1 lets callers use
// it directly as their exit status.
static int fail(FILE* err, const char* cmd, const char* what) {
  fprintf(err, "%s: %s: %s\n", cmd, what, strerror(errno));
  return 1;
}

static int bi_true(int c, char** v, FILE* i, FILE* o, FILE* e) { return 0; }
static int bi_false(int c, char** v, FILE* i, FILE* o, FILE* e) { return 1; }

static int bi_echo(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int i = 1, newline = 1;
  while (i < argc && strcmp(argv[i], "-n") == 0) newline = 0, i++;
  for (; i < argc; i++) fprintf(out, "%s%s", argv[i], i + 1 < argc ? " " : "");
  if (newline) fputc('\n', out);
  return 0;
}

// Writes `s` with backslash escapes; returns 1 when \c asks to stop.
static int put_escaped(FILE* out, const char* s) {
  for (; *s; s++) {
    // A lone backslash at the end of the string has nothing to escape and is printed as it is.
    if (*s != '\\' || !s[1]) {
      fputc(*s, out);
      continue;
    }
    switch (*++s) {
      case 'n': fputc('\n', out); break;
      case 't': fputc('\t', out); break;
      case 'r': fputc('\r', out); break;
      case '\\': fputc('\\', out); break;
      case 'a': fputc('\a', out); break;
      case 'c': return 1;
      // Takes up to three octal digits after the zero. For `\0101` v goes 1, 8, 65, which prints
      // A.
      case '0': {
        int v = 0, k = 0;
        while (k < 3 && s[1] >= '0' && s[1] <= '7') v = v * 8 + (*++s - '0'), k++;
        fputc(v, out);
        break;
      }
      default: fputc('\\', out), fputc(*s, out);
    }
  }
  return 0;
}

static int bi_printf(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  if (argc < 2) return fprintf(err, "printf: usage: printf format [arguments]\n"), 2;
  const char* fmt = argv[1];
  int ai = 2;
  // The format is reused while arguments are left: `printf '%s\n' a b` makes two passes, with ai
  // going from 2 to 3 and then to 4. The test for ai > 2 stops a format that takes no arguments,
  // which would otherwise repeat forever.
  do {
    for (const char* f = fmt; *f; f++) {
      if (*f == '\\') {
        // Passes the escape on as a string of two characters. A result of 1 means `\c`, which ends
        // the whole output and not just this pass.
        char esc[3] = {'\\', f[1], 0};
        if (!f[1]) {
          fputc('\\', out);
          continue;
        }
        if (put_escaped(out, esc)) return 0;
        f++;
        continue;
      }
      if (*f != '%') {
        fputc(*f, out);
        continue;
      }
      char spec[32] = "%";
      size_t k = 1;
      f++;
      while (*f && strchr("-+ #0123456789.", *f) && k < sizeof spec - 3) spec[k++] = *f++;
      const char* arg = ai < argc ? argv[ai] : NULL;
      switch (*f) {
        case '%': fputc('%', out); break;
        case 's':
          spec[k++] = 's', spec[k] = 0;
          fprintf(out, spec, arg ? arg : "");
          ai++;
          break;
        case 'b':
          if (arg && put_escaped(out, arg)) return 0;
          ai++;
          break;
        case 'c':
          if (arg && *arg) fputc(*arg, out);
          ai++;
          break;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
          // The value is a long long, so the length modifier has to be put in: `%5d` is printed
          // through `%5lld`. Base 0 lets strtoll read `0x1f` as 31 and `010` as 8; a missing
          // argument counts as 0.
          spec[k++] = 'l', spec[k++] = 'l', spec[k++] = *f, spec[k] = 0;
          fprintf(out, spec, arg ? strtoll(arg, NULL, 0) : 0LL);
          ai++;
          break;
        // The format ended inside a conversion. Stepping back lets the loop's own increment land
        // on the terminator instead of beyond it.
        case 0: f--; break;
        default: fputc('%', out), fputc(*f, out);
      }
    }
  } while (ai > 2 && ai < argc);
  return 0;
}

// The result tells of read errors on the source. Data is moved by byte count, so zero bytes pass
// through unchanged.
static int copy_stream(FILE* from, FILE* to) {
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, from)) > 0) fwrite(buf, 1, n, to);
  return ferror(from) ? -1 : 0;
}

static int bi_cat(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int rc = 0;
  if (argc < 2) return copy_stream(in, out) ? 1 : 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-") == 0) {
      copy_stream(in, out);
      continue;
    }
    FILE* f = fopen(argv[i], "r");
    if (!f) {
      // A file that cannot be opened does not stop the others; the failure shows up in the final
      // status.
      rc = fail(err, "cat", argv[i]);
      continue;
    }
    if (copy_stream(f, out)) rc = fail(err, "cat", argv[i]);
    fclose(f);
  }
  return rc;
}

static void mode_text(mode_t m, char* s) {
  s[0] = S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'l' : '-';
  const char* rwx = "rwxrwxrwx";
  // Shifting 0400 right walks the nine permission bits from owner read to others' execute, in step
  // with the letters. Mode 0644 gives `rw-r--r--`.
  for (int i = 0; i < 9; i++) s[i + 1] = (m & (0400 >> i)) ? rwx[i] : '-';
  s[10] = 0;
}

static void ls_entry(FILE* out, const char* path, const char* name, int longform) {
  if (!longform) {
    fprintf(out, "%s\n", name);
    return;
  }
  struct stat st;
  char mode[11] = "?---------";
  long long size = 0;
  // lstat describes a symbolic link itself, not its target. If it fails, the question mark and the
  // zero size are printed instead.
  if (lstat(path, &st) == 0) mode_text(st.st_mode, mode), size = (long long)st.st_size;
  fprintf(out, "%s %10lld %s\n", mode, size, name);
}

static int bi_ls(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int all = 0, longform = 0, rc = 0;
  List paths = {0};
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-' && argv[i][1]) {
      for (const char* f = argv[i] + 1; *f; f++) {
        if (*f == 'a' || *f == 'A') all = 1;
        else if (*f == 'l') longform = 1;
      }
    } else {
      list_add(&paths, argv[i]);
    }
  }
  // With no operands the current directory is listed. This can be decided only after the loop,
  // because options and paths may be mixed.
  if (!paths.n) list_add(&paths, ".");
  for (int p = 0; p < paths.n; p++) {
    struct stat st;
    if (stat(paths.v[p], &st) != 0) {
      fprintf(err, "ls: cannot access '%s': %s\n", paths.v[p], strerror(errno));
      rc = 2;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ls_entry(out, paths.v[p], paths.v[p], longform);
      continue;
    }
    DIR* d = opendir(paths.v[p]);
    if (!d) {
      fprintf(err, "ls: cannot open directory '%s': %s\n", paths.v[p], strerror(errno));
      rc = 2;
      continue;
    }
    // Headings appear when several paths were given, with a blank line before each except for the
    // first path.
    if (paths.n > 1) fprintf(out, "%s%s:\n", p ? "\n" : "", paths.v[p]);
    List names = {0};
    struct dirent* e;
    while ((e = readdir(d))) {
      if (e->d_name[0] == '.' && !all) continue;
      list_add(&names, strdup(e->d_name));
    }
    closedir(d);
    if (names.n) qsort(names.v, names.n, sizeof(char*), cmp_str);
    for (int i = 0; i < names.n; i++) {
      // The full path is needed for lstat, since the entry is not in the current directory in
      // general; the printed name stays bare.
      Str full = {0};
      str_adds(&full, paths.v[p]);
      str_addc(&full, '/');
      str_adds(&full, names.v[i]);
      ls_entry(out, full.s, names.v[i], longform);
      free(full.s);
      free(names.v[i]);
    }
    free(names.v);
  }
  free(paths.v);
  return rc;
}

static int bi_pwd(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return fail(err, "pwd", ".");
  fprintf(out, "%s\n", buf);
  return 0;
}

static int bi_cd(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  const char* dir = argc > 1 ? argv[1] : getenv("HOME");
  if (!dir) dir = "/";
  if (chdir(dir) != 0) {
    fprintf(err, "sh: cd: %s: %s\n", dir, strerror(errno));
    return 2;
  }
  char buf[PATH_MAX];
  // Keeps `$PWD` in step with the real directory, because variables are looked up in the
  // environment.
  if (getcwd(buf, sizeof buf)) setenv("PWD", buf, 1);
  return 0;
}

static int mkdir_parents(const char* path) {
  char* p = strdup(path);
  // Cuts the path at each slash in turn, so `a/b/c` creates `a`, then `a/b`, and the last
  // component after the loop. Starting at the second character keeps a leading slash from being
  // cut down to an empty path.
  for (char* s = p + 1; *s; s++) {
    if (*s != '/') continue;
    *s = 0;
    if (mkdir(p, 0777) != 0 && errno != EEXIST) return free(p), -1;
    *s = '/';
  }
  int rc = mkdir(p, 0777);
  struct stat st;
  // An existing directory counts as success, but an existing file of that name keeps the error.
  if (rc != 0 && errno == EEXIST && stat(p, &st) == 0 && S_ISDIR(st.st_mode)) rc = 0;
  free(p);
  return rc;
}

static int bi_mkdir(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int parents = 0, rc = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-p") == 0) {
      parents = 1;
      continue;
    }
    if ((parents ? mkdir_parents(argv[i]) : mkdir(argv[i], 0777)) != 0) {
      fprintf(err, "mkdir: cannot create directory '%s': %s\n", argv[i], strerror(errno));
      rc = 1;
    }
  }
  return rc;
}

static int remove_tree(const char* path) {
  struct stat st;
  // lstat keeps a symbolic link to a directory from being followed: the link is unlinked and its
  // target stays untouched.
  if (lstat(path, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path);
    if (!d) return -1;
    struct dirent* e;
    while ((e = readdir(d))) {
      // Skipping these two keeps the recursion from re-entering the same directory or climbing
      // into its parent.
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      Str s = {0};
      str_adds(&s, path);
      str_addc(&s, '/');
      str_adds(&s, e->d_name);
      int r = remove_tree(s.s);
      free(s.s);
      // The first failure ends the walk and is passed up, so the directories above it stay in
      // place.
      if (r) return closedir(d), -1;
    }
    closedir(d);
    return rmdir(path);
  }
  return unlink(path);
}

static int bi_rm(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int recursive = 0, force = 0, rc = 0, i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    for (const char* f = argv[i] + 1; *f; f++) {
      if (*f == 'r' || *f == 'R') recursive = 1;
      else if (*f == 'f') force = 1;
    }
  }
  for (; i < argc; i++) {
    struct stat st;
    if (lstat(argv[i], &st) != 0) {
      // With -f a missing operand is silent and leaves the status at 0; other failures are still
      // reported.
      if (!force) fprintf(err, "rm: cannot remove '%s': %s\n", argv[i], strerror(errno)), rc = 1;
      continue;
    }
    if (S_ISDIR(st.st_mode) && !recursive) {
      fprintf(err, "rm: cannot remove '%s': Is a directory\n", argv[i]);
      rc = 1;
      continue;
    }
    if ((recursive ? remove_tree(argv[i]) : unlink(argv[i])) != 0) {
      fprintf(err, "rm: cannot remove '%s': %s\n", argv[i], strerror(errno));
      rc = 1;
    }
  }
  return rc;
}

static int bi_rmdir(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int rc = 0;
  for (int i = 1; i < argc; i++) {
    if (rmdir(argv[i]) != 0) {
      fprintf(err, "rmdir: failed to remove '%s': %s\n", argv[i], strerror(errno));
      rc = 1;
    }
  }
  return rc;
}

static int copy_file(const char* from, const char* to, FILE* err) {
  FILE* a = fopen(from, "r");
  if (!a) return fail(err, "cp", from);
  FILE* b = fopen(to, "w");
  if (!b) {
    fclose(a);
    return fail(err, "cp", to);
  }
  int rc = copy_stream(a, b) ? fail(err, "cp", from) : 0;
  fclose(a);
  // Buffered output may be written only at this point, so a full disk can first show up as a
  // failed close.
  if (fclose(b) != 0) rc = fail(err, "cp", to);
  return rc;
}

static int copy_tree(const char* from, const char* to, FILE* err) {
  struct stat st;
  if (stat(from, &st) != 0) return fail(err, "cp", from);
  if (!S_ISDIR(st.st_mode)) return copy_file(from, to, err);
  // An existing destination directory is accepted, which merges the source tree into it.
  if (mkdir(to, 0777) != 0 && errno != EEXIST) return fail(err, "cp", to);
  DIR* d = opendir(from);
  if (!d) return fail(err, "cp", from);
  int rc = 0;
  struct dirent* e;
  while ((e = readdir(d))) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    Str a = {0}, b = {0};
    str_adds(&a, from), str_addc(&a, '/'), str_adds(&a, e->d_name);
    str_adds(&b, to), str_addc(&b, '/'), str_adds(&b, e->d_name);
    // Errors are collected rather than returned, so one unreadable entry does not keep its
    // siblings from being copied.
    rc |= copy_tree(a.s, b.s, err);
    free(a.s), free(b.s);
  }
  closedir(d);
  return rc;
}

// The destination of `src` given as `dst`: inside it when `dst` is a directory.
static char* target_path(const char* src, const char* dst) {
  struct stat st;
  // When dst is missing or not a directory it is itself the new name. Otherwise the last component
  // of src is appended: `a/b.txt` into the directory `out` gives `out/b.txt`. The caller frees the
  // result in both cases.
  if (stat(dst, &st) != 0 || !S_ISDIR(st.st_mode)) return strdup(dst);
  const char* base = strrchr(src, '/');
  Str s = {0};
  str_adds(&s, dst), str_addc(&s, '/'), str_adds(&s, base ? base + 1 : src);
  return s.s;
}

static int bi_cp_mv(int argc, char** argv, FILE* err, int move) {
  const char* name = move ? "mv" : "cp";
  int recursive = 0, i = 1, rc = 0;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    if (strchr(argv[i], 'r') || strchr(argv[i], 'R') || strchr(argv[i], 'a')) recursive = 1;
  }
  if (argc - i < 2) return fprintf(err, "%s: missing file operand\n", name), 1;
  const char* dst = argv[argc - 1];
  // The last argument is the destination, so the loop stops before it, and each source gets its
  // own target path.
  for (; i < argc - 1; i++) {
    char* to = target_path(argv[i], dst);
    struct stat st;
    if (move) {
      if (rename(argv[i], to) != 0) rc = fail(err, name, argv[i]);
    } else if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode) && !recursive) {
      fprintf(err, "cp: -r not specified; omitting directory '%s'\n", argv[i]);
      rc = 1;
    } else {
      rc |= copy_tree(argv[i], to, err);
    }
    free(to);
  }
  return rc;
}
static int bi_cp(int argc, char** argv, FILE* in, FILE* out, FILE* err) { return bi_cp_mv(argc, argv, err, 0); }
static int bi_mv(int argc, char** argv, FILE* in, FILE* out, FILE* err) { return bi_cp_mv(argc, argv, err, 1); }

static int bi_touch(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int rc = 0;
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-') continue;
    // There is no O_TRUNC, so an existing file keeps its contents; futimens with NULL then sets
    // both of its times to now.
    int fd = open(argv[i], O_WRONLY | O_CREAT, 0666);
    if (fd < 0) {
      fprintf(err, "touch: cannot touch '%s': %s\n", argv[i], strerror(errno));
      rc = 1;
      continue;
    }
    futimens(fd, NULL);
    close(fd);
  }
  return rc;
}

static int bi_head(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  long lines = 10;
  int i = 1, rc = 0;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    // Three spellings are accepted: `-n 5` takes the next argument, `-n5` starts reading after two
    // characters and `-5` after one.
    if (!strcmp(argv[i], "-n") && i + 1 < argc) lines = atol(argv[++i]);
    else if (!strncmp(argv[i], "-n", 2)) lines = atol(argv[i] + 2);
    else lines = atol(argv[i] + 1);
  }
  int nfiles = argc - i;
  // Without file operands the second half of the condition allows exactly one pass, which reads
  // the input stream.
  for (int f = i; f < argc || (nfiles == 0 && f == i); f++) {
    FILE* src = nfiles ? fopen(argv[f], "r") : in;
    if (!src) {
      rc = fail(err, "head", argv[f]);
      continue;
    }
    if (nfiles > 1) fprintf(out, "%s==> %s <==\n", f > i ? "\n" : "", argv[f]);
    int c;
    long seen = 0;
    // The count is tested before a character is fetched, so nothing beyond the last wanted line is
    // taken from a stream that a later command may go on reading.
    while (seen < lines && (c = fgetc(src)) != EOF) {
      fputc(c, out);
      if (c == '\n') seen++;
    }
    if (nfiles) fclose(src);
  }
  return rc;
}

static int bi_wc(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int show_l = 0, show_w = 0, show_c = 0, i = 1, rc = 0;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    for (const char* f = argv[i] + 1; *f; f++) {
      if (*f == 'l') show_l = 1;
      else if (*f == 'w') show_w = 1;
      else if (*f == 'c' || *f == 'm') show_c = 1;
    }
  }
  if (!show_l && !show_w && !show_c) show_l = show_w = show_c = 1;
  int nfiles = argc - i;
  long long tl = 0, tw = 0, tc = 0;
  for (int f = i; f < argc || (nfiles == 0 && f == i); f++) {
    FILE* src = nfiles ? fopen(argv[f], "r") : in;
    if (!src) {
      rc = fail(err, "wc", argv[f]);
      continue;
    }
    long long l = 0, w = 0, c = 0;
    int ch, inword = 0;
    while ((ch = fgetc(src)) != EOF) {
      c++;
      if (ch == '\n') l++;
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
        inword = 0;
      } else if (!inword) {
        // A word is counted on the step from space to non-space: `a  bc` and a newline give 1
        // line, 2 words and 6 bytes.
        inword = 1, w++;
      }
    }
    if (nfiles) fclose(src);
    tl += l, tw += w, tc += c;
    // Stays empty until a column has been printed, so the first one has no blank before it
    // whichever options were chosen.
    const char* sep = "";
    if (show_l) fprintf(out, "%s%lld", sep, l), sep = " ";
    if (show_w) fprintf(out, "%s%lld", sep, w), sep = " ";
    if (show_c) fprintf(out, "%s%lld", sep, c), sep = " ";
    if (nfiles) fprintf(out, " %s", argv[f]);
    fputc('\n', out);
  }
  if (nfiles > 1) {
    const char* sep = "";
    if (show_l) fprintf(out, "%s%lld", sep, tl), sep = " ";
    if (show_w) fprintf(out, "%s%lld", sep, tw), sep = " ";
    if (show_c) fprintf(out, "%s%lld", sep, tc), sep = " ";
    fprintf(out, " total\n");
  }
  return rc;
}

// Takes a length because the name is often the front part of a longer word, such as the A in
// `A=1`, with no terminator of its own.
static int valid_name(const char* s, size_t n) {
  if (!n || (*s >= '0' && *s <= '9')) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return 0;
  }
  return 1;
}

// NAME=value, or -1 when the word is not an assignment.
static int assign(const char* word) {
  const char* eq = strchr(word, '=');
  // The first `=` divides the word, so `A=b=c` sets A to `b=c`. A word without a proper name in
  // front of it is left to the caller, with nothing set.
  if (!eq || !valid_name(word, eq - word)) return -1;
  char* name = strndup(word, eq - word);
  setenv(name, eq + 1, 1);
  free(name);
  return 0;
}

// Declared early because env and exec run another built-in, while the table it searches has to
// come after all of them.
static int run_argv(int argc, char** argv, FILE* in, FILE* out, FILE* err);

static int bi_env(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int i = 1;
  for (; i < argc && strchr(argv[i], '='); i++) assign(argv[i]);
  if (i < argc) return run_argv(argc - i, argv + i, in, out, err);
  for (char** e = environ; e && *e; e++) fprintf(out, "%s\n", *e);
  return 0;
}

// Variables live in the process environment, so a plain assignment is already exported. What is
// left to do here is to set given values, create missing names as empty, and list.
static int bi_export(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int rc = 0;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-p")) continue;
    if (strchr(argv[i], '=')) {
      if (assign(argv[i]) != 0) fprintf(err, "sh: export: '%s': not a valid identifier\n", argv[i]), rc = 1;
    } else if (!valid_name(argv[i], strlen(argv[i]))) {
      fprintf(err, "sh: export: '%s': not a valid identifier\n", argv[i]);
      rc = 1;
    } else if (!getenv(argv[i])) {
      setenv(argv[i], "", 1);
    }
  }
  if (argc == 1) {
    for (char** e = environ; e && *e; e++) fprintf(out, "export %s\n", *e);
  }
  return rc;
}

static int bi_unset(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  for (int i = 1; i < argc; i++) unsetenv(argv[i]);
  return 0;
}

static int test_expr(int argc, char** argv, FILE* err);

// Returns 1 or 0, or -1 for an unknown operator letter, which lets test_expr go on to its other
// forms and finally to its error message.
static int test_unary(const char* op, const char* a) {
  struct stat st;
  switch (op[1]) {
    case 'e': return stat(a, &st) == 0;
    case 'f': return stat(a, &st) == 0 && S_ISREG(st.st_mode);
    case 'd': return stat(a, &st) == 0 && S_ISDIR(st.st_mode);
    case 's': return stat(a, &st) == 0 && st.st_size > 0;
    case 'L': case 'h': return lstat(a, &st) == 0 && S_ISLNK(st.st_mode);
    case 'r': return access(a, R_OK) == 0;
    case 'w': return access(a, W_OK) == 0;
    case 'x': return access(a, X_OK) == 0;
    case 'z': return *a == 0;
    case 'n': return *a != 0;
  }
  return -1;
}

// Decides by the number of arguments, and returns truth values, 1 for true, where an exit status
// would be 0. -2 reports an expression of no known form.
static int test_expr(int argc, char** argv, FILE* err) {
  if (argc == 0) return 0;
  if (!strcmp(argv[0], "!")) return !test_expr(argc - 1, argv + 1, err);
  if (argc == 1) return argv[0][0] != 0;
  if (argc == 2 && argv[0][0] == '-' && argv[0][1] && !argv[0][2]) {
    int r = test_unary(argv[0], argv[1]);
    if (r >= 0) return r;
  }
  if (argc == 3) {
    const char *a = argv[0], *op = argv[1], *b = argv[2];
    if (!strcmp(op, "=") || !strcmp(op, "==")) return strcmp(a, b) == 0;
    if (!strcmp(op, "!=")) return strcmp(a, b) != 0;
    // The operands are converted before a numeric operator has been recognised; text without
    // leading digits counts as 0.
    long long x = strtoll(a, NULL, 10), y = strtoll(b, NULL, 10);
    if (!strcmp(op, "-eq")) return x == y;
    if (!strcmp(op, "-ne")) return x != y;
    if (!strcmp(op, "-lt")) return x < y;
    if (!strcmp(op, "-le")) return x <= y;
    if (!strcmp(op, "-gt")) return x > y;
    if (!strcmp(op, "-ge")) return x >= y;
  }
  // Splits at the first `-a` or `-o` that has at least one argument on each side and evaluates
  // both parts recursively. The right part is skipped when the left one settles the result.
  for (int i = 1; i < argc - 1; i++) {
    if (!strcmp(argv[i], "-a")) return test_expr(i, argv, err) && test_expr(argc - i - 1, argv + i + 1, err);
    if (!strcmp(argv[i], "-o")) return test_expr(i, argv, err) || test_expr(argc - i - 1, argv + i + 1, err);
  }
  fprintf(err, "test: unknown expression\n");
  return -2;
}

static int bi_test(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  // Both names share this function, and argv[0] tells them apart. The closing bracket is dropped
  // so that it does not count as an operand.
  if (!strcmp(argv[0], "[")) {
    if (strcmp(argv[argc - 1], "]")) return fprintf(err, "[: missing ']'\n"), 2;
    argc--;
  }
  int r = test_expr(argc - 1, argv + 1, err);
  // Turns truth into an exit status: 1 becomes 0, 0 becomes 1, and the error value becomes 2.
  return r == -2 ? 2 : !r;
}

static int bi_sleep(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  if (argc < 2) return fprintf(err, "sleep: missing operand\n"), 1;
  double total = 0;
  for (int i = 1; i < argc; i++) {
    // Tested before the number is parsed, since strtod accepts these spellings too. This loop does
    // not return, so output is flushed first to make it visible.
    if (!strcmp(argv[i], "infinity") || !strcmp(argv[i], "inf")) {
      fflush(out);
      for (;;) sleep(3600);
    }
    char* end;
    double v = strtod(argv[i], &end);
    if (end == argv[i] || v < 0) return fprintf(err, "sleep: invalid time interval '%s'\n", argv[i]), 1;
    if (*end == 'm') v *= 60;
    else if (*end == 'h') v *= 3600;
    else if (*end == 'd') v *= 86400;
    // Several operands add up: `sleep 1m 30` waits 60 + 30 = 90 seconds.
    total += v;
  }
  fflush(out);
  // Splits the total into whole seconds and nanoseconds: 1.5 becomes 1 and 500000000.
  struct timespec ts = {(time_t)total, (long)((total - (double)(time_t)total) * 1e9)};
  // When interrupted, nanosleep writes the time still left back into ts, so the next round waits
  // just for the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

static int bi_exit(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  fflush(stdout);
  fflush(stderr);
  // Ends the program itself, even from within `$(...)` or `sh -c`, because nothing here runs in a
  // child process. The argument is cut to its low 8 bits, so `exit 256` gives 0.
  exit(argc > 1 ? atoi(argv[1]) & 0xff : last_status);
}

static int bi_sh(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    // A `c` anywhere in an option word will do, which covers both `-c` and `-lc`. Nothing is
    // forked, so variables and the directory that the script changes stay changed afterwards.
    if (a[0] == '-' && strchr(a, 'c')) {
      if (i + 1 >= argc) return fprintf(err, "sh: -c: option requires an argument\n"), 2;
      return run_script(argv[i + 1], in, out, err);
    }
    if (a[0] != '-') {
      FILE* f = fopen(a, "r");
      if (!f) return fprintf(err, "sh: %s: %s\n", a, strerror(errno)), 127;
      // The whole file is read before anything runs, so its quotes may span several lines.
      Str s = {0};
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) str_addn(&s, buf, n);
      fclose(f);
      return run_script(str_take(&s), in, out, err);
    }
  }
  // Interactive: read lines from our input.
  char* line = NULL;
  size_t cap = 0;
  int rc = 0;
  while (getline(&line, &cap, in) > 0) {
    rc = run_script(line, in, out, err);
    fflush(out);
    fflush(err);
  }
  free(line);
  return rc;
}

// The command runs as an ordinary built-in, and then the program exits with its status, so text
// after it is not executed.
static int bi_exec(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  int rc = argc > 1 ? run_argv(argc - 1, argv + 1, in, out, err) : 0;
  fflush(stdout);
  fflush(stderr);
  exit(rc);
}

// The one place where command names are bound to functions; a new built-in needs an entry here to
// be found. Several names may share a function, as `:` does with `true`.
static const struct {
  const char* name;
  Builtin fn;
} kBuiltins[] = {
    {"echo", bi_echo},   {"printf", bi_printf}, {"cat", bi_cat},       {"ls", bi_ls},       {"pwd", bi_pwd},
    {"cd", bi_cd},       {"mkdir", bi_mkdir},   {"rm", bi_rm},         {"rmdir", bi_rmdir}, {"cp", bi_cp},
    {"mv", bi_mv},       {"touch", bi_touch},   {"head", bi_head},     {"wc", bi_wc},       {"env", bi_env},
    {"export", bi_export}, {"unset", bi_unset}, {"true", bi_true},     {":", bi_true},      {"false", bi_false},
    {"test", bi_test},   {"[", bi_test},        {"sleep", bi_sleep},   {"exit", bi_exit},   {"sh", bi_sh},
    {"bash", bi_sh},     {"exec", bi_exec},
};

static int run_argv(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  const char* name = argv[0];
  const char* slash = strrchr(name, '/');
  // Lets scripts use full paths such as `/bin/echo`. Other directories are not stripped, so
  // `./echo` ends in status 127.
  if (slash && (!strncmp(name, "/bin/", 5) || !strncmp(name, "/usr/bin/", 9))) name = slash + 1;
  for (size_t i = 0; i < sizeof kBuiltins / sizeof kBuiltins[0]; i++) {
    if (!strcmp(kBuiltins[i].name, name)) return kBuiltins[i].fn(argc, argv, in, out, err);
  }
  fprintf(err, "sh: %s: not found\n", argv[0]);
  return 127;
}

// ---------------------------------------------------------------------------------------------
// Commands, pipelines and lists.

typedef struct {
  // Points into the token array of run_script, which owns the tokens.
  Token* start;
  int n;  // tokens of this simple command (words and redirections)
} Cmd;

// Runs one simple command with its redirections applied over the given streams.
static int run_cmd(Cmd c, FILE* in, FILE* out, FILE* err) {
  List words = {0};
  FILE* opened[8];
  int nopened = 0, rc = 0;
  // Starts with the streams of this place in the pipeline. Redirections replace entries from left
  // to right, and the built-in gets whatever is left at the end.
  FILE* fds[3] = {in, out, err};
  for (int i = 0; i < c.n; i++) {
    Token* t = &c.start[i];
    int glob;
    if (t->type == T_WORD) {
      char* w = expand_word(t->text, &glob);
      if (glob) glob_into(&words, w);
      else list_add(&words, w);
      continue;
    }
    if (t->mode == R_DUP) {
      // There are streams for descriptors 0 to 2 alone, so a duplication that involves a higher
      // one is ignored.
      if (t->fd > 2 || t->dupfd > 2) continue;
      // Copies the stream as it is at this moment, so order matters: `>f 2>&1` sends both to f,
      // while `2>&1 >f` leaves stderr on the former stdout.
      fds[t->fd] = fds[t->dupfd];
      continue;
    }
    char* target = expand_word(t->text, &glob);
    // Opening happens even when no command follows, so `>f` by itself creates or empties f.
    FILE* f = fopen(target, t->mode == R_IN ? "r" : t->mode == R_APPEND ? "a" : "w");
    if (!f) {
      fprintf(err, "sh: %s: %s\n", target, strerror(errno));
      rc = 1;
      // A failed redirection keeps the command from running, but files opened before it still have
      // to be closed.
      goto done;
    }
    if (nopened < 8) opened[nopened++] = f;
    if (t->fd == -2) {
      fds[1] = fds[2] = f;
    } else if (t->fd <= 2) {
      fds[t->fd] = f;
    }
  }
  // Leading NAME=value words: alone they set variables; before a command they apply to it only.
  int first = 0;
  // Stops at the first word that is not an assignment: in `A=1 B=2 env C=3` first becomes 2, and
  // `C=3` remains an argument.
  while (first < words.n && strchr(words.v[first], '=') &&
         valid_name(words.v[first], strchr(words.v[first], '=') - words.v[first]))
    first++;
  // Also true when there are no words at all, as with a lone redirection; the status is then 0.
  if (first == words.n) {
    for (int i = 0; i < first; i++) assign(words.v[i]);
    rc = 0;
  } else {
    List saved = {0};
    for (int i = 0; i < first; i++) {
      // Remembers `NAME=old` for a variable that was set and a bare `NAME` for one that was not.
      // The old value is copied before assign runs, because setenv may invalidate the pointer from
      // getenv.
      char* name = strndup(words.v[i], strchr(words.v[i], '=') - words.v[i]);
      const char* old = getenv(name);
      Str s = {0};
      str_adds(&s, name);
      if (old) str_addc(&s, '='), str_adds(&s, old);
      list_add(&saved, str_take(&s));
      assign(words.v[i]);
      free(name);
    }
    rc = run_argv(words.n - first, words.v + first, fds[0], fds[1], fds[2]);
    for (int i = 0; i < saved.n; i++) {
      // The missing `=` marks a variable that did not exist before, which must be removed again
      // rather than set to an empty string.
      char* eq = strchr(saved.v[i], '=');
      if (eq) {
        *eq = 0;
        setenv(saved.v[i], eq + 1, 1);
      } else {
        unsetenv(saved.v[i]);
      }
    }
  }
done:
  // Closing flushes, so the next command can already read what this one wrote to a file.
  for (int i = 0; i < nopened; i++) fclose(opened[i]);
  return rc;
}

// The input stream for text captured from the previous command of a pipeline.
static FILE* text_input(char* buf, size_t len) {
  // The stream reads directly from buf, so buf must not be freed until the stream is closed.
  if (len) return fmemopen(buf, len, "r");
  // POSIX lets fmemopen fail for a size of zero, so empty text is stood for by a single byte that
  // is read away at once.
  static char empty[1];
  FILE* f = fmemopen(empty, 1, "r");
  if (f) fgetc(f);  // positioned at its end: nothing to read
  return f;
}

static int run_pipeline(Token* t, int n, FILE* in, FILE* out, FILE* err) {
  int negate = 0;
  // A leading `!` is removed from the token range and inverts the status of the whole pipeline at
  // the end.
  if (n && t[0].type == T_WORD && !strcmp(t[0].text, "!")) negate = 1, t++, n--;
  FILE* cur_in = in;
  char* prev = NULL;
  int rc = 0;
  while (n > 0) {
    int k = 0;
    while (k < n && t[k].type != T_PIPE) k++;
    Cmd c = {t, k};
    if (k == 0) return fprintf(err, "sh: syntax error near '|'\n"), 2;
    if (k < n) {
      char* buf = NULL;
      size_t len = 0;
      FILE* mem = open_memstream(&buf, &len);
      rc = run_cmd(c, cur_in, mem, err);
      // Closing completes buf and len, which text_input needs just below.
      fclose(mem);
      // The old input stream reads from prev, so it is closed before prev is freed. The caller's
      // own stream is never closed here.
      if (cur_in != in) fclose(cur_in);
      free(prev);
      prev = buf;
      cur_in = text_input(buf, len);
      // Moves past the stage and its `|`. For `echo a | cat | wc -l` n goes from 7 to 4 to 2, and
      // the last stage is the one that writes to out and sets the status.
      t += k + 1, n -= k + 1;
      if (n == 0) return fprintf(err, "sh: syntax error: nothing after '|'\n"), 2;
    } else {
      rc = run_cmd(c, cur_in, out, err);
      break;
    }
  }
  if (cur_in != in) fclose(cur_in);
  free(prev);
  return negate ? !rc : rc;
}

static int run_script(const char* text, FILE* in, FILE* out, FILE* err) {
  Tokens toks = {0};
  // All of the text is lexed before any of it runs, so an unterminated quote near the end keeps
  // the earlier commands from running too.
  if (lex(text, &toks) != 0) return 2;
  int i = 0, op = 0;  // op: the && or || before the next pipeline
  while (toks.v[i].type != T_END) {
    int j = i;
    while (toks.v[j].type != T_END && toks.v[j].type != T_SEMI && toks.v[j].type != T_BG && toks.v[j].type != T_AND &&
           toks.v[j].type != T_OR)
      j++;
    int sep = toks.v[j].type;
    // An empty piece is fine before `;`, a newline or the end, as in a blank line, but not next to
    // `&&`, `||` or `&`: `a && ; b` is rejected after a has run.
    if (j == i && (sep == T_AND || sep == T_OR || sep == T_BG || op)) {
      fprintf(err, "sh: syntax error near unexpected token\n");
      last_status = 2;
      break;
    }
    // A skipped pipeline leaves last_status alone, so the decision carries along the chain: in
    // `false && echo a || echo b` the status stays 1 past the first echo, and the second one runs.
    int wanted = !op || (op == T_AND && last_status == 0) || (op == T_OR && last_status != 0);
    if (j > i && wanted) last_status = run_pipeline(&toks.v[i], j - i, in, out, err);
    op = (sep == T_AND || sep == T_OR) ? sep : 0;
    // Stays on the end token so that the outer loop sees it and stops; other separators are
    // stepped over.
    i = sep == T_END ? j : j + 1;
    // Flushing after each piece lets its output appear even if the next command waits for a long
    // time.
    fflush(out);
  }
  return last_status;
}

int main(int argc, char** argv) {
  if (argc > 1) return bi_sh(argc, argv, stdin, stdout, stderr);
  // Line by line, so a command runs as soon as its line has arrived.
  char* line = NULL;
  size_t cap = 0;
  // getline reuses one buffer, which is fine because lex copies the words it keeps. Each line is
  // lexed by itself, so a quote must be closed on the line where it was opened.
  while (getline(&line, &cap, stdin) > 0) {
    run_script(line, stdin, stdout, stderr);
    fflush(stdout);
    fflush(stderr);
  }
  // At the end of input the program exits with the status of the last pipeline that ran.
  return last_status;
}
