// Every wait of the page tests is for a condition, with a ceiling that only a
// hung test reaches, so that a slow or loaded machine never turns a late
// render into a failure. A test's own time limit lies beyond that ceiling, so
// a wait that gives up still says what it waited for.
import { configure } from '@testing-library/preact';

configure({ asyncUtilTimeout: 60_000 });
