import { describe, expect, it } from 'vitest';
import { avatarColour, badgeCount, dateLong, dateRange, dateShort, dayNumber, firstLine, groupIcon, linkPieces, relativeTime } from './format';

const NOW = Date.parse('2024-06-10T12:00:00Z');
const ago = (s: number) => new Date(NOW - s * 1000).toISOString();

describe('relative times', () => {
  it.each([
    [0, 'just now'], [59, 'just now'], [60, '1 min ago'], [89, '1 min ago'], [90, '2 min ago'], [3599, '60 min ago'],
    [3600, '1 hr ago'], [5400, '2 hr ago'], [86399, '24 hr ago'], [86400, 'yesterday'], [172799, 'yesterday'],
    [172800, '2 days ago'], [10 * 86400 + 50000, '11 days ago'],
  ])('%i s → %s', (s, want) => expect(relativeTime(ago(s), NOW)).toBe(want));
  it('says nothing for a missing or broken time', () => {
    expect(relativeTime(null, NOW)).toBe('');
    expect(relativeTime('soon', NOW)).toBe('');
  });
});

describe('in-game dates', () => {
  const d = { year: 2, season: 'summer', day: 14 };
  it('reads long, short and by label', () => {
    expect(dateLong(d)).toBe('Year 2 · Summer 14');
    expect(dateShort(d)).toBe('Summer 14');
    expect(dateShort(d, true)).toBe('Summer 14, Y2');
    expect(dateLong({ year: 0, season: '', day: 0, label: 'Day 12' })).toBe('Day 12');
  });
  it.each([
    ['same year', { year: 2, season: 'summer', day: 14 }, { year: 2, season: 'summer', day: 17 }, '', '', 'Summer 14 → Summer 17'],
    ['years differ', { year: 1, season: 'winter', day: 28 }, { year: 2, season: 'spring', day: 1 }, '', '', 'Winter 28, Y1 → Spring 1, Y2'],
    ['labels sharing all but the last part', null, null, 'Hardmode · Day 3 · Night', 'Hardmode · Day 3 · Morning', 'Hardmode · Day 3 · Night → Morning'],
    ['labels that differ earlier', null, null, 'Day 3 · Night', 'Day 4 · Morning', 'Day 3 · Night → Day 4 · Morning'],
  ])('range: %s', (_n, from, to, fl, tl, want) => expect(dateRange(from, to, fl, tl)).toBe(want));
  it('counts days across years and seasons', () => {
    expect(dayNumber({ year: 2, season: 'summer', day: 17 })! - dayNumber({ year: 2, season: 'summer', day: 14 })!).toBe(3);
    expect(dayNumber({ year: 1, season: 'spring', day: 1 })).toBe(1);
    expect(dayNumber({ label: 'Day 4' })).toBeNull();
  });
});

describe('texts', () => {
  it('takes the first non-blank line, trimmed', () => {
    expect(firstLine('\n   \n  Water the crops  \nthen sleep')).toBe('Water the crops');
    expect(firstLine('')).toBe('');
  });
  it.each([
    ['see https://example.com/a.', [{ text: 'see ' }, { url: 'https://example.com/a' }, { text: '.' }]],
    ['(http://x.io/p?q=1)', [{ text: '(' }, { url: 'http://x.io/p?q=1' }, { text: ')' }]],
    ['no link: https:// here', [{ text: 'no link: https:// here' }]],
  ])('links in %j', (text, want) => expect(linkPieces(text)).toEqual(want));
  it('picks avatar colours by the name\'s hash and group icons by initials', () => {
    expect(avatarColour('')).toBe('#5b8c32');
    expect(avatarColour('Ann')).toBe('#3f82be'); // 65985 mod 8 = 1
    expect(avatarColour('x'.repeat(40))).toMatch(/^#[0-9a-f]{6}$/); // stays an unsigned 32-bit hash
    expect(groupIcon({ emoji: '🍀', name: 'x' })).toBe('🍀');
    expect(groupIcon({ emoji: '', name: 'clover  & friends' })).toBe('CF');
    expect(groupIcon({ emoji: '', name: '!! ??' })).toBe('?');
    expect(badgeCount(99)).toBe('99');
    expect(badgeCount(100)).toBe('99+');
  });
});
