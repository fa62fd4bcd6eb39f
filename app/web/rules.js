// Rule-list edits shared by the main page and the correction-review page. A rule is a
// [heard, written] pair; heard sides compare ignoring case. A module; the review page, whose script
// is not one, gets these as plain functions (the page build drops the export keywords).

// Undoes one learned change in a rule list: the rule it wrote goes back to what it replaced, or
// goes away. False when the rule is no longer there.
export function rollBackChange(rules, change) {
  const from = change.from.toLowerCase();
  const index = rules.findIndex(r => r[0].toLowerCase() === from && r[1] === change.to);
  if (index < 0) return false;
  if (change.previous) rules.splice(index, 1, change.previous.slice());
  else rules.splice(index, 1);
  return true;
}

// Replaces the rule with the same heard side, or adds the pair at the end.
export function putRule(rules, heard, written) {
  const key = heard.toLowerCase();
  const index = rules.findIndex(r => r[0].toLowerCase() === key);
  if (index >= 0) rules[index] = [heard, written];
  else rules.push([heard, written]);
}
