import { describe, expect, it } from 'vitest'
import { fillRow, kitchenLabel, reduceLoadedMappings, savedChoice } from './mappings'

describe('reduceLoadedMappings', () => {
  it.each([
    ['text values stay', { A: 'POS80' }, { A: 'POS80' }],
    ['objects give their printerName', { A: { printerName: 'POS80', isThermal: false } }, { A: 'POS80' }],
    ['objects without printerName give empty text', { A: { isThermal: true } }, { A: '' }],
    ['a list counts as an object', { A: ['x'] }, { A: '' }],
    ['numbers, booleans and null are dropped', { A: 1, B: true, C: null, D: 'Bar' }, { D: 'Bar' }],
    ['null gives nothing', null, {}],
    ['a bare text gives nothing', 'POS80', {}],
  ])('%s', (_name, raw, expected) => {
    expect(reduceLoadedMappings(raw)).toEqual(expected)
  })
})

describe('kitchenLabel', () => {
  it.each([
    ['two kitchens joined', { name: 'P1', kot_details: [{ name: 'Hot' }, { name: 'Cold' }] }, 'Hot, Cold'],
    ['one kitchen alone', { name: 'P1', kot_details: [{ name: 'Grill' }] }, 'Grill'],
    ['empty list falls back to the name', { name: 'P1', kot_details: [] }, 'P1'],
    ['missing list falls back to the name', { name: 'P1' }, 'P1'],
    ['a non-list falls back to the name', { name: 'P1', kot_details: { name: 'x' } }, 'P1'],
    ['no name at all', {}, ''],
  ])('%s', (_name, printer, expected) => {
    expect(kitchenLabel(printer)).toBe(expected)
  })
})

describe('savedChoice', () => {
  it.each([
    ['text', 'POS80', { printer: 'POS80', thermal: true }],
    ['object', { printerName: 'POS80', isThermal: false }, { printer: 'POS80', thermal: false }],
    ['object without isThermal', { printerName: 'POS80' }, { printer: 'POS80', thermal: true }],
    ['nothing saved', undefined, { printer: '', thermal: true }],
  ])('%s', (_name, value, expected) => {
    expect(savedChoice(value)).toEqual(expected)
  })
})

describe('fillRow', () => {
  const options = ['POS80', 'Kitchen']
  it.each([
    [
      'a saved printer wins over the suggestion',
      'Kitchen',
      { printerName: 'POS80', isThermal: false },
      { selected: 'POS80', thermal: false, unavailable: false, entry: { action: 'set', value: { printerName: 'POS80', isThermal: false } } },
    ],
    [
      'no saved value takes the suggestion',
      'Kitchen',
      undefined,
      { selected: 'Kitchen', thermal: true, unavailable: false, entry: { action: 'set', value: { printerName: 'Kitchen', isThermal: true } } },
    ],
    [
      'a saved printer that is missing is kept and marked, the suggestion not tried',
      'Kitchen',
      'Gone Printer',
      { selected: 'Gone Printer', thermal: true, unavailable: true, entry: { action: 'keep' } },
    ],
    [
      'no saved value and no suggestion removes the entry',
      null,
      undefined,
      { selected: '', thermal: true, unavailable: false, entry: { action: 'remove' } },
    ],
    [
      'a suggestion that is not offered leaves the row empty',
      'Elsewhere',
      undefined,
      { selected: '', thermal: true, unavailable: false, entry: { action: 'remove' } },
    ],
    [
      'an empty saved name falls back to the suggestion',
      'POS80',
      '',
      { selected: 'POS80', thermal: true, unavailable: false, entry: { action: 'set', value: { printerName: 'POS80', isThermal: true } } },
    ],
  ])('%s', (_name, suggestion, saved, expected) => {
    expect(fillRow(options, suggestion, saved)).toEqual(expected)
  })
})
