/*
 * Supplies the built-in rules as one text in the same format as the user's file, so the same
 * parser reads both. build_effective_rules parses it anew on each call and adds a rule from here
 * when no earlier rule has the same heard phrase, ignoring case. User rules are entered first,
 * which is how they override these. The text must stay within the parser's bounds: one phrase over
 * max_phrase_bytes, or more than max_dictionary_rules rules, makes the parse fail, and then none
 * of the built-in rules apply.
 */
#include "app/dictionary/replacement_rules.h"

namespace quillsong {

// Shipped with the application and never written: the rules that fix how the speech models hear
// technical names. Heard phrases are padded so that "=>" lines up; parsing trims the padding.
std::string_view builtin_dictionary_text() {
    // The raw literal needs no escapes and may hold anything except its own closing delimiter. A
    // line counts as a rule when it has text on both sides of the arrow and does not start with
    // "#", so the indented example in the header stays a comment; a line with a mistyped arrow is
    // skipped without a message. "tab 9        => Tabnine" parses to "tab 9" and "Tabnine". Spaces
    // inside a phrase do count, which is why joined and spaced forms are listed separately. If two
    // lines share a heard phrase, the upper one wins.
    static constexpr std::string_view text = R"RULES(# Quillsong built-in dictionary.
#
# These rules ship with the application and are never written to disk. They
# stay apart from your own words, which live in replacements.txt.
#
# A rule of yours with the same heard phrase overrides the built-in one, and
# mapping a heard phrase to itself turns the built-in rule off, e.g.
#   cloud code => cloud code
#
# Matching is whole-word and case-insensitive.
#
# Format: heard text => what to write

# --- the product itself ---
# Mishearings of the name, and names that keep their capital letter.
quill song => Quillsong
quil song  => Quillsong
quilsong   => Quillsong
quillsung  => Quillsong
Debian     => Debian

# --- space-split merges (heard the sounds, split into words) ---
fast api     => FastAPI
sub stack    => Substack
planet scale => PlanetScale
click house  => ClickHouse
deep seek    => DeepSeek
lang chain   => LangChain
lang chang   => LangChain
lang chin    => LangChain
line chain   => LangChain
lane chain   => LangChain
link chain   => LangChain
lama index   => LlamaIndex
llama index  => LlamaIndex
git lab      => GitLab
solid js     => SolidJS
duck db      => DuckDB
rabbit mq    => RabbitMQ
rapid mq     => RabbitMQ
turbo pack   => Turbopack
tab nine     => Tabnine
tab 9        => Tabnine
rip grep     => ripgrep
rip grip     => ripgrep
type script  => TypeScript
co pilot     => Copilot
cuba ctl     => kubectl
cuber ctl    => kubectl
cubic tl     => kubectl

# --- misspellings whose wrong form is a non-word (safe whole-word) ---
# The wrong form is not an English word, so replacing it cannot hurt a sentence.
codeum    => Codeium
codium    => Codeium
codeem    => Codeium
versal    => Vercel
superbase => Supabase
vetus     => Vitest
vitis     => Vitest
vitist    => Vitest
vidist    => Vitest
oxum      => Axum
palumi    => Pulumi
onsible   => Ansible
insible   => Ansible
unsible   => Ansible
fibase    => Firebase
fis base  => Firebase
replet    => Replit
mastral   => Mistral
grock     => Grok
groc      => Grok
grook     => Grok
gruck     => Grok
sonet     => Sonnet
gyosa     => gyoza
gyoja     => gyoza
zelage    => Zellij
zelich    => Zellij
weviate   => Weaviate
weavate   => Weaviate
neavim    => Neovim
graphana  => Grafana
datadoc   => Datadog
calanly   => Calendly
callanly  => Calendly

# --- collocations (safe only with the trailing word) ---
# Each heard word is ordinary on its own; only the pair is replaced.
cloud code    => Claude Code
claud code    => Claude Code
clawed code   => Claude Code
clot code     => Claude Code
cloud desktop => Claude Desktop
claud desktop => Claude Desktop
claw desktop  => Claude Desktop
akai bowl     => acai bowl
asai bowl     => acai bowl

# --- Korean tech terms (Hangul transliterations, as the SenseVoice model writes them) ---
# Forms that are also ordinary Korean words (노드, 제이슨, 비) are left out.
기터부          => GitHub
깃허브          => GitHub
기트랩          => GitLab
깃랩            => GitLab
다커            => Docker
도커            => Docker
독커            => Docker
쿠버네이티즈    => Kubernetes
쿠버네티스      => Kubernetes
파이썬          => Python
자바스크립트    => JavaScript
저바스크립프트  => JavaScript
타입스크립트    => TypeScript
타입스크리프트  => TypeScript
리액트          => React
리디즈          => Redis
레디스          => Redis
클로드 코드     => Claude Code
클로드 데스크탑 => Claude Desktop
버스셀          => Vercel
버셀            => Vercel
카프카          => Kafka
케프커          => Kafka
리눅스          => Linux
포스트그레스    => PostgreSQL

# --- Korean space-split variants ---
# The model splits compound transliterations at morpheme boundaries and Korean
# keeps the space, so the spaced form is listed too.
기 트랩         => GitLab
쿠버 네이티즈   => Kubernetes
저바 스크립프트 => JavaScript
타입 스크리프트 => TypeScript
리 액트         => React
케프 커         => Kafka

# --- Japanese tech terms (katakana) ---
# Always without spaces: Japanese text passes the space collapser first.
# Forms that are ordinary Japanese words (濃度) are left out.
ギットハブ       => GitHub
ギットラボ       => GitLab
ドッカー         => Docker
パイソン         => Python
ジャバスクリプト => JavaScript
タイプスクリプト => TypeScript
リアクト         => React
リディース       => Redis
レディス         => Redis
クロードコード   => Claude Code
クローダオコード => Claude Code
バーセル         => Vercel
リナックス       => Linux
クバネティス     => Kubernetes
)RULES";
    // The view points at static storage, so callers may keep it or slices of it for the life of
    // the program. Its length was taken up to the first zero byte, so the text must not contain
    // one.
    return text;
}

} // namespace quillsong
