// Our own PII detector. It finds, in any text:
//   CREDIT_CARD  13 to 19 digits starting with 2 to 6 (the card networks' ranges), optionally
//                grouped by spaces or hyphens, passing the Luhn check
//   MY_NUMBER    a Japanese individual number: 12 digits (optionally 4-4-4) with a valid check digit
//   US_SSN       a US social security number written 3-2-4 with hyphens (not 000, 666 or 9xx areas)
//   EMAIL        an e-mail address (local part @ domain with a dot and a top-level label)
//   PHONE        a phone number: international (+ and 8 to 15 digits, separators allowed),
//                Japanese (0 followed by 9 or 10 digits, with hyphens, or 070/080/090 mobiles
//                without them) or North American (3-3-4 with separators or parentheses)
//   IP_ADDRESS   an IPv4 address of four dotted numbers from 0 to 255
// Where two findings overlap, the one earlier in this list wins, so a card number is never also
// reported as a phone number. A finding is only reported by type and position: its text is
// never logged or reported.

const DIGIT_RUN_EDGE = '(?<![\\w.+-])';
const DIGIT_RUN_END = '(?![\\w])';

const DETECTORS = [
  {
    type: 'CREDIT_CARD',
    pattern: new RegExp(`${DIGIT_RUN_EDGE}[2-6](?:[ -]?\\d){12,18}${DIGIT_RUN_END}`, 'g'),
    accept: (text) => luhnValid(digitsOf(text)),
  },
  {
    type: 'MY_NUMBER',
    pattern: new RegExp(`${DIGIT_RUN_EDGE}(?:\\d{12}|\\d{4}[ -]\\d{4}[ -]\\d{4})${DIGIT_RUN_END}`, 'g'),
    accept: (text) => myNumberValid(digitsOf(text)),
  },
  {
    type: 'US_SSN',
    pattern: new RegExp(`${DIGIT_RUN_EDGE}(?!000|666|9\\d\\d)\\d{3}-(?!00)\\d{2}-(?!0000)\\d{4}${DIGIT_RUN_END}`, 'g'),
  },
  {
    type: 'EMAIL',
    pattern: /[A-Za-z0-9](?:[A-Za-z0-9._%+-]{0,63})@(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,62}[A-Za-z0-9])?\.)+[A-Za-z]{2,24}(?![A-Za-z0-9-])/g,
  },
  {
    type: 'PHONE',
    pattern: new RegExp(
      [
        `${DIGIT_RUN_EDGE}\\+\\d(?:[ -]?\\(?\\d\\)?){7,14}${DIGIT_RUN_END}`,
        `${DIGIT_RUN_EDGE}0\\d{1,4}-\\d{1,4}-\\d{3,4}${DIGIT_RUN_END}`,
        `${DIGIT_RUN_EDGE}0[789]0\\d{8}${DIGIT_RUN_END}`,
        `${DIGIT_RUN_EDGE}(?:\\(\\d{3}\\) ?|\\d{3}[-. ])\\d{3}[-. ]\\d{4}${DIGIT_RUN_END}`,
      ].join('|'),
      'g',
    ),
    accept: (text) => {
      const digits = digitsOf(text);
      return text.startsWith('+') ? digits.length >= 8 && digits.length <= 15 : digits.length >= 10 && digits.length <= 11;
    },
  },
  {
    type: 'IP_ADDRESS',
    pattern: /(?<![\w.])(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?![\w.])/g,
  },
];

export const PII_TYPES = DETECTORS.map((detector) => detector.type);

function digitsOf(text) {
  return text.replace(/\D/g, '');
}

export function luhnValid(digits) {
  if (digits.length < 13 || digits.length > 19) return false;
  let sum = 0;
  for (let i = 0; i < digits.length; i += 1) {
    let digit = digits.charCodeAt(digits.length - 1 - i) - 48;
    if (i % 2 === 1) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
  }
  return sum % 10 === 0;
}

// Check digit of the individual number: weights 6,5,4,3,2,7,6,5,4,3,2 over the first 11 digits
// from the right-most; remainder 0 or 1 gives 0, otherwise 11 minus the remainder.
export function myNumberValid(digits) {
  if (digits.length !== 12) return false;
  let sum = 0;
  for (let n = 1; n <= 11; n += 1) {
    const digit = digits.charCodeAt(11 - n) - 48;
    sum += digit * (n <= 6 ? n + 1 : n - 5);
  }
  const remainder = sum % 11;
  const check = remainder <= 1 ? 0 : 11 - remainder;
  return check === digits.charCodeAt(11) - 48;
}

// Merges two lists of findings, each in text order, into one in text order.
function mergeFindings(a, b) {
  const merged = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) merged.push(a[i].start <= b[j].start ? a[i++] : b[j++]);
  while (i < a.length) merged.push(a[i++]);
  while (j < b.length) merged.push(b[j++]);
  return merged;
}

// Findings in text order: [{type, start, end}], without overlaps. Linear in the text: a
// detector's matches come in text order and never overlap each other, so one cursor through
// the earlier detectors' findings (also in order, so also ordered by end) finds every overlap.
export function detectPii(text) {
  let findings = [];
  for (const detector of DETECTORS) {
    const accepted = [];
    let cursor = 0;
    detector.pattern.lastIndex = 0;
    for (const match of text.matchAll(detector.pattern)) {
      const start = match.index;
      const end = start + match[0].length;
      while (cursor < findings.length && findings[cursor].end <= start) cursor += 1;
      if (cursor < findings.length && findings[cursor].start < end) continue;
      if (detector.accept && !detector.accept(match[0])) continue;
      accepted.push({ type: detector.type, start, end });
    }
    findings = mergeFindings(findings, accepted);
  }
  return findings;
}

export function maskPii(text, findings) {
  let result = '';
  let position = 0;
  for (const found of findings) {
    result += `${text.slice(position, found.start)}[${found.type}]`;
    position = found.end;
  }
  return result + text.slice(position);
}
